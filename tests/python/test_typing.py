"""Type checkers find the installed stub package and accept typed code using the whole module."""

import os
import pathlib
import subprocess
import sys

import quarnel

REPO_STUB = pathlib.Path(__file__).parents[2] / "quarnel.pyi"
INSTALLED_STUB = pathlib.Path(quarnel.__file__).parent / "quarnel-stubs" / "__init__.pyi"

# Uses every public function of the module, both overloads of each, and the typed results.
EXAMPLE = '''
import datetime as dt
import pathlib

import numpy as np
from numpy.typing import NDArray

import quarnel


def load(in_dir: pathlib.Path, out_dir: pathlib.Path) -> tuple[NDArray[np.float32], float]:
    config: quarnel.DatasetConfig = quarnel.create_config(
        in_dir, str(out_dir), ["close"], 5, 1, target_column="close",
        time_mode=quarnel.TimeMode.UTC_NS, scaler_kind=quarnel.ScalerKind.Robust,
        target_alignment=quarnel.TargetAlignment.AfterWindow, fit_end="2020-01-01")
    seen: list[tuple[int, int]] = []
    manifest: quarnel.ManifestContent = quarnel.build_dataset(
        config, thread_count=1, verbose=False,
        progress=lambda done, total: seen.append((done, total)))
    ds = quarnel.get_dataset(manifest, 0.5, seed=1, time_range=(None, "2021-01-01"))
    again: quarnel.Dataset = quarnel.get_dataset(out_dir / "manifest.json", progress=print)
    shard = quarnel.build_dataset(config, tickers=["AAA"], write_manifest=False)
    merged: quarnel.ManifestContent = quarnel.merge_manifests([shard], output_dir=out_dir)
    mine = quarnel.get_dataset(out_dir / "manifest.json", tickers=("AAA",))
    when: quarnel.TimeLike = dt.datetime(2021, 1, 1, tzinfo=dt.timezone.utc)
    ordered = quarnel.get_dataset(manifest, seed=1, shuffle=False,
                                  time_range=(np.datetime64("2020-01-01"), when))
    starts: NDArray[np.datetime64] = ordered.meta_arrays()["start_time"]
    by_day = quarnel.open_dataset(manifest, time_range=(dt.date(2020, 1, 1), 1), shuffle=False)
    reveal_type(ds.X)
    cols = ds.meta_arrays()
    codes: NDArray[np.int32] = cols["ticker"]
    names: list[str] = cols["tickers"]
    first: quarnel.WindowMeta = ds.meta[0]
    start: int = first.start_row
    target: int | None = first.target_start
    scaler: quarnel.FittedScaler = quarnel.get_feature_scaler(manifest, names[0], "close")
    same = quarnel.get_feature_scaler(out_dir / "manifest.json", names[0], "close") == scaler
    raw32: NDArray[np.float32] = scaler.inverse_transform(ds.Y)
    raw64: NDArray[np.float64] = quarnel.inverse_transform_value(scaler, ds.Y.astype(np.float64))
    scaled: NDArray[np.float32] = scaler.transform(ds.X[:, :, 0])
    one: float = quarnel.inverse_transform_value(scaler, 0.5) + scaler.transform(1.0)
    stats: quarnel.TickerStats | None = manifest.find_stats(names[0])
    kept: list[quarnel.TickerStats] = manifest.ticker_stats
    params: quarnel.ScalerParams = kept[0].feature_scalers[0].params
    column: quarnel.ColumnStats = params.stats
    status = quarnel.Status()
    wd: quarnel.WindowDataset = quarnel.open_dataset(manifest, 0.5, seed=1)
    lazy = quarnel.open_dataset(out_dir / "manifest.json", time_range=(None, "2021-01-01"),
                                progress=lambda done, total: seen.append((done, total)))
    for batch in wd.batches(32, seed=0, epoch=1, shard=(0, 2)):
        xs: NDArray[np.float32] = batch.X
        positions: NDArray[np.int64] = batch.index
    picked: quarnel.Batch = lazy.take(np.arange(3))
    x0, y0 = wd[-1]
    whole: quarnel.Dataset = wd.to_dataset()
    ahead: quarnel.PredictionSet = quarnel.get_prediction_windows(manifest, as_of=when)
    newest = quarnel.get_prediction_windows(out_dir / "manifest.json", tickers=["AAA"])
    last: NDArray[np.datetime64] = ahead.last_time
    rows_left: dict[str, int] = newest.short_tickers
    fresh: NDArray[np.float32] = wd.get_prediction_windows("2021-01-01").X
    print(last, rows_left, fresh, len(ahead), ahead.tickers[int(ahead.ticker[0])])
    n_lazy: int = len(lazy) + wd.horizon() + len(wd.tickers) + whole.horizon() + len(whole)
    print(xs, positions, picked.Y, x0, y0, whole, n_lazy, wd.meta_arrays()["ticker"])
    print(starts, by_day.meta_arrays()["target_end_time"], quarnel.create_config(
        in_dir, out_dir, ["close"], 5, 1, fit_end=np.int64(0)))
    print(again, merged, mine, codes, start, target, same, raw32, raw64, scaled, stats, column,
          status, repr(ds), codes[codes == cols["ticker"][0]].size)
    return ds.X, one
'''


def run_mypy(directory: pathlib.Path, source: str) -> subprocess.CompletedProcess[str]:
    (directory / "example.py").write_text(source)
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    # From a directory of its own, so that the repository's quarnel.pyi is not on the path.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
         str(directory / "cache"), "example.py"],
        cwd=directory, env=env, capture_output=True, text=True, timeout=600)


def test_the_wheel_ships_the_stub_package():
    assert INSTALLED_STUB.read_text() == REPO_STUB.read_text()
    assert not (INSTALLED_STUB.parents[1] / "quarnel.pyi").exists()


def test_mypy_strict_accepts_typed_use_of_every_public_function(tmp_path):
    public = {n for n in dir(quarnel) if not n.startswith("_")
              and callable(getattr(quarnel, n)) and not isinstance(getattr(quarnel, n), type)}
    assert {n for n in public if f"quarnel.{n}(" not in EXAMPLE} == set()
    out = run_mypy(tmp_path, EXAMPLE)
    assert "error" not in out.stdout and out.returncode == 0, out.stdout + out.stderr
    revealed = [line for line in out.stdout.splitlines() if "Revealed type" in line]
    assert len(revealed) == 1 and "numpy.ndarray" in revealed[0]
    assert "floating" in revealed[0] and "32Bit" in revealed[0], "float32 elements"


def test_mypy_sees_wrong_use(tmp_path):
    wrong = ("import numpy as np\nimport quarnel\n"
             "ds = quarnel.get_dataset(42)\n"
             "n: str = quarnel.Dataset().n_windows()\n"
             "ints = quarnel.FittedScaler().transform(np.arange(3))\n"
             "quarnel.build_dataset(quarnel.DatasetConfig(), progress=lambda done: None)\n")
    out = run_mypy(tmp_path, wrong)
    assert out.returncode == 1
    assert "example.py:3: error: No overload variant of \"get_dataset\"" in out.stdout
    assert "example.py:4: error: Incompatible types in assignment" in out.stdout
    assert any(line.startswith("example.py:5: error:") and '"transform"' in line
               for line in out.stdout.splitlines()), "an int array is no scaler input"
    assert any(line.startswith("example.py:6: error:") and "progress" in line
               for line in out.stdout.splitlines()), "progress takes (done, total)"


def test_stub_declares_every_public_member_of_every_class():
    import ast

    missing = {}
    for node in ast.parse(REPO_STUB.read_text()).body:
        if not isinstance(node, ast.ClassDef) or not hasattr(quarnel, node.name):
            continue
        declared = set()
        for item in node.body:
            if isinstance(item, (ast.FunctionDef, ast.ClassDef)):
                declared.add(item.name)
            elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                declared.add(item.target.id)
        runtime = {n for n in vars(getattr(quarnel, node.name))
                   if not n.startswith("_") and n != "None"}
        if runtime - declared:
            missing[node.name] = runtime - declared
    assert missing == {}


def test_stub_declares_the_fields_of_every_record_in_their_order():
    """The attributes a record class declares in the stub are its fields, in the order of the
    field table the module pickles by (for ManifestContent and TickerStats, the library's list of
    manifest fields), so a field added to a table and not to the stub, or the other way round,
    fails."""
    import ast

    def is_field(item):
        return (isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
                and not ast.unparse(item.annotation).startswith("ClassVar"))

    declared = {node.name: [item.target.id for item in node.body if is_field(item)]
                for node in ast.parse(REPO_STUB.read_text()).body
                if isinstance(node, ast.ClassDef)}
    records = [quarnel.Status, quarnel.DatasetConfig, quarnel.ColumnStats, quarnel.ScalerParams,
               quarnel.FeatureScalerParams, quarnel.TickerStats, quarnel.ManifestContent,
               quarnel.WindowMeta]
    for cls in records:
        assert declared[cls.__name__] == list(cls().__getstate__()), cls.__name__


def test_mypy_reads_the_torch_adapter_from_the_stub_package(tmp_path):
    installed = INSTALLED_STUB.parent / "torch.pyi"
    assert installed.read_text() == (REPO_STUB.parent / "python" / "quarnel" / "torch.py").read_text()
    use = ("import quarnel\nfrom quarnel.torch import WindowIterable, WindowMap, collate\n"
           "from torch.utils.data import DataLoader\n"
           "wd = quarnel.open_dataset('m.json', seed=1)\n"
           "data = WindowIterable(wd, 64, seed=5, permutation='keyed')\n"
           "reveal_type(next(iter(data)))\n"
           "reveal_type(WindowMap(wd)[[1, 2]])\n"
           "state: dict[str, object] = data.state_dict(batches=3)\n"
           "DataLoader(WindowMap(wd), batch_size=4, collate_fn=collate)\n"
           "WindowIterable(wd, '64')\n")
    out = run_mypy(tmp_path, use)
    lines = out.stdout.splitlines()
    revealed = [line for line in lines if "Revealed type" in line]
    assert len(revealed) == 2 and all('"dict[str, Any]"' in line
                                      for line in revealed), out.stdout
    errors = [line for line in lines if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("example.py:10: error:"), out.stdout
