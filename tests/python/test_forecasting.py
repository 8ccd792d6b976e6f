"""Datasets fit for forecasting: checked configurations, no silent build of an unusable dataset,
loading from anywhere, scalers fitted on the training period and leakage-free time splits."""

import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quarnel

DAY = 86_400 * 10**9
START = 1_700_006_400 * 10**9  # 2023-11-15 00:00:00 UTC


def write_ticker(path: pathlib.Path, rows: int, seed: int, extra: str = "") -> np.ndarray:
    """Daily rows from START; returns the (rows, 2) open/close values written."""
    rng = np.random.default_rng(seed)
    values = np.round(100 + np.cumsum(rng.normal(0, 1, (rows, 2)), axis=0), 4)
    header = "Date,open,close" + ("," + extra if extra else "")
    lines = [header]
    for r in range(rows):
        day = np.datetime64(START + r * DAY, "ns").astype("datetime64[D]")
        cells = [str(day), repr(float(values[r, 0])), repr(float(values[r, 1]))]
        if extra:
            cells.append('"$12"')
        lines.append(",".join(cells))
    path.write_text("\n".join(lines) + "\n")
    return values


@pytest.fixture
def prices(tmp_path):
    in_dir = tmp_path / "csv"
    in_dir.mkdir()
    data = {t: write_ticker(in_dir / f"{t}.csv", 120, seed) for seed, t in enumerate(["AAA", "BBB"])}
    return in_dir, data


def config(in_dir, out_dir, **kw):
    kw.setdefault("target_column", "close")
    return quarnel.create_config(in_dir, out_dir, ["open", "close"], 10, 3, **kw)


def test_build_checks_a_config_changed_after_create_config(prices, tmp_path):
    in_dir, _ = prices
    cfg = config(in_dir, tmp_path / "out")
    cfg.feature_columns = []
    with pytest.raises(RuntimeError, match="^Feature columns list cannot be empty$"):
        quarnel.build_dataset(cfg, verbose=False)
    cfg = config(in_dir, tmp_path / "out")
    cfg.seq_length = 0
    with pytest.raises(RuntimeError, match="^Sequence length must be greater than 0$"):
        quarnel.build_dataset(cfg, verbose=False)


@pytest.mark.parametrize(
    ("features", "target", "message"),
    [(["open", "volume"], "close",
      r"Feature column not found in CSV: volume \(columns: Date, open, close\)"),
     (["open"], "adj_close",
      r"Target column not found in CSV: adj_close \(columns: Date, open, close\)")],
    ids=["feature", "target"])
def test_missing_column_fails_the_build_not_the_load(prices, tmp_path, features, target, message):
    in_dir, _ = prices
    cfg = quarnel.create_config(in_dir, tmp_path / "out", features, 10, 3, target_column=target)
    with pytest.raises(RuntimeError, match=f"^Failed processing ticker AAA: {message}$"):
        quarnel.build_dataset(cfg, thread_count=1, verbose=False)
    assert not (tmp_path / "out" / "manifest.json").exists()


def test_unparseable_column_warns_once_and_still_builds(tmp_path):
    in_dir = tmp_path / "csv"
    in_dir.mkdir()
    write_ticker(in_dir / "AAA.csv", 40, 1, extra="volume")
    cfg = config(in_dir, tmp_path / "out")
    with pytest.warns(RuntimeWarning) as caught:
        manifest = quarnel.build_dataset(cfg, verbose=False)
    assert [str(w.message) for w in caught] == [
        "Columns without any parseable value (ticker: column): AAA: volume",
        "Cells that are not numbers were read as NaN (ticker column: count): AAA volume: 40 "
        "(first '$12')"]
    assert manifest.total_windows == 40 - 10 - 3 + 1


def test_quiet_build_prints_nothing(prices, tmp_path, capfd):
    in_dir, _ = prices
    manifest = quarnel.build_dataset(config(in_dir, tmp_path / "out"), verbose=False)
    assert capfd.readouterr().out == ""
    assert manifest.total_windows == 2 * (120 - 10 - 3 + 1)


def test_relative_dataset_loads_from_another_working_directory(prices, tmp_path, monkeypatch):
    in_dir, _ = prices
    monkeypatch.chdir(tmp_path)
    quarnel.build_dataset(config(pathlib.Path("csv"), pathlib.Path("out")), verbose=False)
    reference = quarnel.get_dataset("out/manifest.json", seed=1)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    by_path = quarnel.get_dataset(tmp_path / "out" / "manifest.json", seed=1)
    np.testing.assert_array_equal(by_path.X, reference.X)
    np.testing.assert_array_equal(by_path.Y, reference.Y)
    content = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert content["input_dir"] == "csv"
    assert pathlib.Path(content["input_dir_absolute"]) == in_dir


def test_a_load_by_path_reads_the_files_beside_the_manifest_never_the_working_directory(
        tmp_path, monkeypatch):
    """Two projects with the same relative layout: loading p1's manifest from p2 must not read
    p2's files, whatever the manifest's directories say."""
    projects = {}
    for seed, name in enumerate(["p1", "p2"]):
        root = tmp_path / name
        (root / "csv").mkdir(parents=True)
        write_ticker(root / "csv" / "AAA.csv", 60 + 20 * seed, 10 + seed)
        monkeypatch.chdir(root)
        quarnel.build_dataset(config(pathlib.Path("csv"), pathlib.Path("out")), verbose=False)
        projects[name] = quarnel.get_dataset("out/manifest.json", seed=1)
    assert len(projects["p1"]) != len(projects["p2"])

    def loads_p1(path):
        for load in (quarnel.get_dataset, quarnel.open_dataset):
            got = load(path, seed=1)
            assert len(got) == len(projects["p1"])
            np.testing.assert_array_equal(got.to_dataset().X if hasattr(got, "to_dataset")
                                          else got.X, projects["p1"].X)

    monkeypatch.chdir(tmp_path / "p2")
    manifest_path = pathlib.Path("../p1/out/manifest.json")
    loads_p1(manifest_path)
    done = subprocess.run([pathlib.Path(sys.executable).parent / "quarnel", "verify",
                           manifest_path.parent], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr

    # A manifest whose output directory names another dataset is still read beside itself,
    # and a relative input directory is found from the manifest's folder.
    content = json.loads(manifest_path.read_text())
    content["output_dir"] = str(tmp_path / "p2" / "out")
    content["input_dir"] = "../csv"
    del content["input_dir_absolute"]
    manifest_path.write_text(json.dumps(content))
    loads_p1(manifest_path)
    monkeypatch.chdir(tmp_path)
    loads_p1(tmp_path / "p1" / "out" / "manifest.json")


@pytest.mark.parametrize("fit_end", ["2023-12-25", START + 40 * DAY], ids=["text", "ns"])
def test_scalers_fit_only_the_training_period(prices, tmp_path, fit_end):
    in_dir, data = prices
    cfg = config(in_dir, tmp_path / "out", fit_end=fit_end)
    assert cfg.fit_end == START + 40 * DAY
    manifest = quarnel.build_dataset(cfg, verbose=False)
    assert manifest.fit_end == START + 40 * DAY
    for ticker, values in data.items():
        stats = quarnel.get_feature_scaler(manifest, ticker, "close").params.stats
        train = values[:40, 1]
        assert stats.n_samples == 40
        assert stats.mean == pytest.approx(train.mean(), rel=1e-12)
        assert stats.std == pytest.approx(train.std(), rel=1e-12)


def test_fit_end_that_is_not_a_date_is_refused(prices, tmp_path):
    in_dir, _ = prices
    with pytest.raises(ValueError, match="^fit_end is not a time: 'soon'$"):
        config(in_dir, tmp_path / "out", fit_end="soon")


def test_time_splits_share_no_row_and_cover_only_their_range(prices, tmp_path):
    in_dir, _ = prices
    cut1, cut2 = START + 60 * DAY, START + 90 * DAY
    manifest = quarnel.build_dataset(config(in_dir, tmp_path / "out", fit_end=cut1), verbose=False)
    path = tmp_path / "out" / "manifest.json"
    splits = {
        "train": quarnel.get_dataset(path, time_range=(None, cut1)),
        "val": quarnel.get_dataset(path, time_range=(cut1, cut2)),
        "test": quarnel.get_dataset(manifest, time_range=(str(np.datetime64(cut2, "ns"))[:10], None)),
    }
    bounds = {"train": (None, cut1), "val": (cut1, cut2), "test": (cut2, None)}
    seen: dict[str, set[int]] = {}
    for name, ds in splits.items():
        lo, hi = bounds[name]
        rows = {}
        for m in ds.meta:
            first, last = m.start_row, max(m.end_row, m.target_end - 1)
            times = (START + first * DAY, START + last * DAY)
            assert lo is None or times[0] >= lo
            assert hi is None or times[1] < hi
            rows.setdefault(m.ticker, set()).update(range(first, last + 1))
        # Every window that fits the range is there: consecutive days make the count exact.
        span = ((hi if hi is not None else START + 120 * DAY) -
                (lo if lo is not None else START)) // DAY
        assert len(ds.meta) == 2 * (span - 10 - 3 + 1)
        for ticker, used in rows.items():
            for other, other_rows in seen.items():
                assert not (used & other_rows.get(ticker, set())), (name, other)
        seen[name] = rows
    # The split comes before the percentage.
    half = quarnel.get_dataset(path, percentage=0.5, seed=3, time_range=(cut1, cut2))
    assert len(half.meta) == 2 * ((30 - 10 - 3 + 1 + 1) // 2)


def test_empty_time_range_fails_clearly(prices, tmp_path):
    in_dir, _ = prices
    quarnel.build_dataset(config(in_dir, tmp_path / "out"), verbose=False)
    with pytest.raises(RuntimeError, match="^No windows inside the time range$"):
        quarnel.get_dataset(tmp_path / "out" / "manifest.json", time_range=("2030-01-01", None))
