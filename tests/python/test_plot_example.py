"""examples/plot_window.py draws a window and a ticker's split timeline from the dataset itself,
for every shape of dataset, and says what to install without matplotlib."""

import gzip
import importlib.util
import pathlib
import shutil
import subprocess
import sys
from typing import Any

import numpy as np
import pytest

import quarnel
from conftest import REALISTIC_FEATURES

pytest.importorskip("matplotlib")

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "plot_window.py"
PNG = b"\x89PNG\r\n\x1a\n"


def load_example() -> Any:
    spec = importlib.util.spec_from_file_location("plot_window", EXAMPLE)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["plot_window"] = module  # its dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


plot_window = load_example()
sys.path.insert(0, str(ROOT / "examples"))
from make_sample_data import make_sample_data  # noqa: E402


def csv_values(path: pathlib.Path) -> dict[str, np.ndarray]:
    """A sample CSV file's value columns by name (its rows are in time order)."""
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as f:
        header = f.readline().strip().split(",")
        body = np.genfromtxt(f, delimiter=",", dtype=np.float64, usecols=range(1, len(header)))
    return {name: body[:, i] for i, name in enumerate(header[1:])}


def sample(tmp: pathlib.Path) -> pathlib.Path:
    make_sample_data(tmp / "csv", tickers=3, rows=300, seed=4)
    return tmp / "csv"


FEATURES = ["open", "high", "low", "close", "volume"]
KINDS = {"volume": quarnel.ScalerKind.LogStandard, "close": quarnel.ScalerKind.Robust}


def build(shape: str, tmp: pathlib.Path, realistic: pathlib.Path) -> tuple[pathlib.Path, dict]:
    """Build the dataset of one shape; returns its manifest and the raw CSV values of its
    first ticker (read before any input is deleted)."""
    kw: dict[str, Any] = dict(target_column="close", scaler_kind=KINDS, fit_end="2000-09-01")
    features, csv_dir, build_kw = FEATURES, None, {}
    if shape == "plain at size":
        features, csv_dir = REALISTIC_FEATURES, realistic
        kw = dict(target_column="Close", scaler_kind={"Volume": quarnel.ScalerKind.LogStandard})
    else:
        csv_dir = sample(tmp)
    if shape == "several targets":
        kw = dict(target_columns=["close", "volume"], scale_targets=True, scaler_kind=KINDS)
    elif shape == "no target":
        kw = dict(scaler_kind=KINDS)
    elif shape == "known":
        features, kw["known_columns"] = ["open", "close", "volume"], ["high", "low"]
    elif shape == "calendar":
        kw["calendar"] = ["day_of_week", "month_of_year"]
    elif shape == "static":
        build_kw["static"] = {"TKR0001": {"sector": "Tech", "size": 2.0},
                              "TKR0002": {"sector": "Energy", "size": 1.0},
                              "TKR0003": {"sector": "Tech", "size": 0.5}}
    elif shape in ("store", "inputs deleted"):
        kw["store_rows"] = True
    elif shape == "csv.gz":
        for p in sorted(csv_dir.glob("*.csv")):
            p.with_suffix(".csv.gz").write_bytes(gzip.compress(p.read_bytes()))
            p.unlink()
    first = sorted(csv_dir.glob("*.csv*"))[0]
    raw = csv_values(first)
    if shape == "table-built":
        pd = pytest.importorskip("pandas")
        build_kw["source"] = {p.stem: pd.read_csv(p, parse_dates=["Date"])
                              for p in sorted(csv_dir.glob("*.csv"))}
        csv_dir = None
    config = quarnel.create_config(csv_dir, tmp / "out", features, 32, 6, **kw)
    quarnel.build_dataset(config, verbose=False, **build_kw)
    if shape == "inputs deleted":
        shutil.rmtree(tmp / "csv")
    return tmp / "out" / "manifest.json", raw


SHAPES = ["plain at size", "several targets", "no target", "known", "calendar", "static",
          "store", "table-built", "csv.gz", "inputs deleted"]


@pytest.mark.parametrize("shape", SHAPES)
def test_both_pictures_are_drawn_from_the_dataset_itself(shape, tmp_path, realistic_csv_dir):
    manifest, csv = build(shape, tmp_path, realistic_csv_dir)
    layout = plot_window.Layout.read(manifest)
    name, code, wd = plot_window.open_ticker(manifest, "0")
    assert code == 0 and name == wd.tickers[0]

    # The values the pictures draw are the ticker's raw rows, got back from the load alone.
    rows = plot_window.raw_rows(wd, layout)
    for column in dict.fromkeys(layout.inputs + layout.targets):
        drawn = rows.values[column]
        assert len(drawn) == len(csv[column])
        np.testing.assert_allclose(drawn, csv[column], rtol=2e-6, equal_nan=True,
                                   err_msg=column)
    assert not np.isnat(rows.times).any()

    window = wd.n_windows() // 2
    out = plot_window.draw_window(manifest, tmp_path / "pictures" / "window.png", "0", window)
    timeline = plot_window.draw_timeline(manifest, tmp_path / "pictures" / "timeline.png",
                                         name, val_end=None if "size" in shape else "2000-11-01")
    for path in (out, timeline):
        data = path.read_bytes()
        assert data.startswith(PNG) and len(data) > 20_000, path


def test_the_timeline_colours_each_window_by_the_split_its_load_gives(tmp_path):
    make_sample_data(tmp_path / "csv", tickers=2, rows=300, seed=2)
    config = quarnel.create_config(tmp_path / "csv", tmp_path / "out", ["close"], 20, 5,
                                   target_column="close", fit_end="2000-07-01")
    quarnel.build_dataset(config, verbose=False)
    manifest = tmp_path / "out" / "manifest.json"
    layout = plot_window.Layout.read(manifest)
    _, _, wd = plot_window.open_ticker(manifest, "TKR0002")
    times = plot_window.raw_rows(wd, layout).times
    cut, end, fitted = plot_window.split_bounds(layout, times, None, "2000-10-01")
    assert fitted and cut == np.datetime64("2000-07-01", "ns")
    assert end == np.datetime64("2000-10-01", "ns")
    # Without a fit_end in the manifest, --fit-end or 60% of the ticker's span sets the cut.
    plain = plot_window.Layout(**{**layout.__dict__, "fit_end": None})
    cut, _, fitted = plot_window.split_bounds(plain, times, "2000-05-01", None)
    assert not fitted and cut == np.datetime64("2000-05-01", "ns")
    cut, end, _ = plot_window.split_bounds(plain, times, None, None)
    assert times.min() < cut < end < times.max()


def test_the_example_writes_both_pictures_and_prints_their_paths(tmp_path):
    out, timeline = tmp_path / "pictures" / "window.png", tmp_path / "pictures" / "timeline.png"
    done = subprocess.run([sys.executable, EXAMPLE, "--window", "3", "--ticker", "TKR0002",
                           "--out", out, "--timeline-out", timeline],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{out.resolve()}\n{timeline.resolve()}\n"
    for path in (out, timeline):
        data = path.read_bytes()
        assert data.startswith(PNG) and len(data) > 10_000


@pytest.mark.parametrize("args, message", [
    (["--ticker", "NOPE"], "no ticker 'NOPE'"),
    (["--ticker", "7"], "--ticker code must be below 3"),
    (["--window", "100000"], "--window must be below"),
])
def test_a_bad_choice_says_what_is_wrong(tmp_path, args, message):
    done = subprocess.run([sys.executable, EXAMPLE, *args, "--out", tmp_path / "w.png",
                           "--timeline-out", tmp_path / "t.png"],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 1
    assert message in done.stderr
    assert not (tmp_path / "w.png").exists()


def test_without_matplotlib_it_says_what_to_install(tmp_path):
    # A None entry in sys.modules makes `import matplotlib` fail as if it were not installed.
    hide = ("import runpy, sys; sys.modules['matplotlib'] = None; "
            f"sys.argv = ['plot_window.py', '--out', {str(tmp_path / 'w.png')!r}]; "
            f"runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", hide], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 1
    assert "needs matplotlib" in done.stderr and "pip install matplotlib" in done.stderr
    assert not (tmp_path / "w.png").exists()
