import json
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quarnel

ROOT = pathlib.Path(__file__).resolve().parents[2]
NONE_KIND = quarnel.ScalerKind.__members__["None"]
RULE = "=" * 60


def write_csv(path: pathlib.Path, rows: int, header: str = "Date,Open,Close,Volume") -> None:
    lines = [header] + [f"{1_700_000_000 + 86_400 * r},{10 + r % 3},{r + 1},{1000 * r}"
                        for r in range(rows)]
    path.write_text("\n".join(lines) + "\n")


def summary(status: str, tickers: int, windows: int, rows: int, out_dir: pathlib.Path) -> str:
    return (f"\n{RULE}\nDataset Build Summary\n{RULE}\n"
            f"Status:            {status}\n"
            f"Tickers processed: {tickers}\n"
            f"Total windows:     {windows}\n"
            f"Total rows:        {rows}\n"
            f'Output directory:  "{out_dir}"\n{RULE}\n')


def block(ticker: str, rows: int, windows: int) -> str:
    return (f"  [{ticker}] Read {rows} rows\n"
            f"  [{ticker}] Created {windows} windows\n"
            f'  [{ticker}] Wrote window manifest to: "{ticker}_windows.parquet"\n')


# --- record classes -------------------------------------------------------------------------


def test_ticker_stats_defaults_and_widths():
    t = quarnel.TickerStats()
    assert t.ticker == ""
    assert (t.input_rows, t.processed_rows, t.windows_created) == (0, 0, 0)
    assert t.was_sorted is False
    assert t.scaler_kind == NONE_KIND
    assert t.feature_scalers == []
    t.input_rows = 2**64 - 1
    assert t.input_rows == 2**64 - 1
    for bad in (-1, 2**64, 1.5):
        with pytest.raises(TypeError):
            t.input_rows = bad
    assert t.input_rows == 2**64 - 1
    with pytest.raises(TypeError):
        t.scaler_kind = 1
    with pytest.raises(AttributeError):
        t.unknown = 1
    with pytest.raises(TypeError):
        quarnel.TickerStats("AAPL")


def test_manifest_content_defaults():
    m = quarnel.ManifestContent()
    assert m.version == 1
    assert (m.seq_length, m.future_horizon) == (0, 0)
    assert m.feature_columns == [] and m.target_column is None
    assert m.time_mode == quarnel.TimeMode.UTC_NS
    assert m.row_major is False
    assert m.scaler_kind == NONE_KIND
    assert (m.total_tickers, m.total_windows, m.total_input_rows) == (0, 0, 0)
    assert m.ticker_stats == [] and m.ticker_index == {}
    assert m.input_dir == pathlib.Path("") and m.output_dir == pathlib.Path("")
    assert m.build_timestamp == ""
    assert quarnel.Status().ok is True and quarnel.Status().message == ""


def test_manifest_content_version_is_signed_32_bit():
    m = quarnel.ManifestContent()
    m.version = 2**31 - 1
    assert m.version == 2**31 - 1
    m.version = -(2**31)
    assert m.version == -(2**31)
    with pytest.raises(TypeError):
        m.version = 2**31
    assert m.version == -(2**31)


def test_ticker_stats_list_elements_refer_into_the_owner():
    m = quarnel.ManifestContent()
    t = quarnel.TickerStats()
    t.ticker = "AAA"
    m.ticker_stats.append(t)
    assert len(m.ticker_stats) == 0, "appending to a read copy leaves the owner alone"
    m.ticker_stats = m.ticker_stats + [t]
    assert len(m.ticker_stats) == 1
    t.ticker = "CHANGED"
    assert m.ticker_stats[0].ticker == "AAA", "assignment copied the element in"

    element = m.ticker_stats[0]
    element.windows_created = 9
    assert m.ticker_stats[0].windows_created == 9
    del m
    assert element.windows_created == 9, "the element keeps its owner alive"


def test_find_stats_needs_the_index_and_returns_a_copy():
    m = quarnel.ManifestContent()
    a, b = quarnel.TickerStats(), quarnel.TickerStats()
    a.ticker, b.ticker = "AAA", "BBB"
    a.input_rows = 5
    m.ticker_stats = [a, b]
    assert m.find_stats("AAA") is None
    m.build_ticker_index()
    assert m.ticker_index == {"AAA": 0, "BBB": 1}
    found = m.find_stats(name="AAA")
    assert isinstance(found, quarnel.TickerStats) and found.input_rows == 5
    found.input_rows = 99
    assert m.find_stats("AAA").input_rows == 5
    assert m.find_stats("aaa") is None

    index = m.ticker_index
    index["ZZZ"] = 0
    assert "ZZZ" not in m.ticker_index, "reading gives a new dict"
    m.ticker_index = {"ZZZ": 1, "FAR": 7}
    assert m.find_stats("ZZZ").ticker == "BBB"
    assert m.find_stats("FAR") is None, "a position beyond the list finds nothing"
    m.ticker_stats = [b]
    assert m.find_stats("ZZZ") is None
    with pytest.raises(TypeError):
        m.ticker_index = {"X": -1}


# --- build_dataset --------------------------------------------------------------------------


@pytest.fixture
def three_tickers(in_dir: pathlib.Path) -> dict[str, int]:
    rows = {"AAA": 10, "BBB": 7, "CCC": 12}
    for ticker, n in rows.items():
        write_csv(in_dir / f"{ticker.lower()}.csv", n)
    return rows


def test_build_prints_progress_and_returns_the_manifest(in_dir, tmp_path, three_tickers, capfd):
    out_dir = tmp_path / "out"
    config = quarnel.create_config(in_dir, out_dir, ["Close"], 3, 2, target_column="Close",
                                   scaler_kind=quarnel.MinMax)
    m = quarnel.build_dataset(config, thread_count=1)
    printed = capfd.readouterr().out

    assert isinstance(m, quarnel.ManifestContent)
    order = [t.ticker for t in m.ticker_stats]
    assert sorted(order) == ["AAA", "BBB", "CCC"]
    windows = {t: n - 4 for t, n in three_tickers.items()}
    expected = "Discovering input files...\nFound 3 tickers\n"
    expected += "".join(block(t, three_tickers[t], windows[t]) for t in order)
    expected += f'\nFinalizing dataset...\nWrote manifest to: "{out_dir / "manifest.json"}"\n'
    expected += summary("SUCCESS", 3, 17, 29, out_dir)
    assert printed == expected

    assert (m.seq_length, m.future_horizon) == (3, 2)
    assert m.feature_columns == ["Close"] and m.target_column == "Close"
    assert m.scaler_kind == quarnel.MinMax and m.version == 1
    assert (m.total_tickers, m.total_windows, m.total_input_rows) == (3, 17, 29)
    assert m.input_dir == in_dir and m.output_dir == out_dir
    assert len(m.build_timestamp) == 23 and m.build_timestamp.endswith(" UTC")
    assert m.ticker_index == {t: i for i, t in enumerate(order)}
    aaa = m.find_stats("AAA")
    assert (aaa.input_rows, aaa.processed_rows, aaa.windows_created) == (10, 10, 6)
    assert aaa.scaler_kind == quarnel.MinMax
    assert [f.feature for f in aaa.feature_scalers] == ["Open", "Close", "Volume"]
    close = aaa.feature_scalers[1].params
    assert (close.kind, close.stats.min, close.stats.max) == (quarnel.MinMax, 1.0, 10.0)

    # The empty lock file of the build stays behind.
    assert sorted(p.name for p in out_dir.iterdir()) == [
        ".quarnel.lock", "AAA_windows.parquet", "BBB_windows.parquet", "CCC_windows.parquet",
        "manifest.json"]
    doc = json.loads((out_dir / "manifest.json").read_text())
    assert doc["build_timestamp"] == m.build_timestamp
    assert doc["scaler"] == "min_max" and doc["target_column"] == "Close"
    assert [t["ticker"] for t in doc["ticker_stats"]] == order
    assert [t["windows_created"] for t in doc["ticker_stats"]] == [windows[t] for t in order]
    assert doc["ticker_stats"][order.index("AAA")]["feature_scalers"][1]["params"]["stats"][
        "max"] == 10.0


@pytest.mark.parametrize("threads", [0, 2])
def test_parallel_build_keeps_each_ticker_block_together(in_dir, tmp_path, capfd, threads):
    for i in range(8):
        write_csv(in_dir / f"t{i}.csv", 20 + i)
    config = quarnel.create_config(in_dir, tmp_path / "out", ["Close"], 2, 1)
    m = quarnel.build_dataset(config, threads)
    lines = capfd.readouterr().out.splitlines(keepends=True)
    assert len(lines) == 2 + 8 * 3 + 3 + 10
    tickers = set()
    for i in range(2, 2 + 8 * 3, 3):
        ticker = lines[i][3:lines[i].index("]")]
        rows = 20 + int(ticker[1:])
        assert "".join(lines[i:i + 3]) == block(ticker, rows, rows - 2)
        tickers.add(ticker)
    assert len(tickers) == 8
    assert m.total_windows == sum(20 + i - 2 for i in range(8))
    assert m.target_column is None


def test_the_generated_sample_builds(tmp_path, capfd):
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        from make_sample_data import make_sample_data
    finally:
        sys.path.remove(str(ROOT / "examples"))
    make_sample_data(tmp_path / "csv", 3, 300, seed=3)
    config = quarnel.create_config(tmp_path / "csv", tmp_path / "out", ["open", "close"], 16, 4,
                                   target_column="close")
    m = quarnel.build_dataset(config)
    assert capfd.readouterr().out.endswith(summary("SUCCESS", 3, 3 * 281, 900, tmp_path / "out"))
    assert m.total_tickers == 3
    for stats in m.ticker_stats:
        assert [f.feature for f in stats.feature_scalers] == [
            "open", "high", "low", "close", "volume"]
        assert (tmp_path / "out" / f"{stats.ticker}_windows.parquet").is_file()


def test_build_failures_raise_runtime_error(in_dir, tmp_path, capfd):
    config = quarnel.create_config(in_dir, tmp_path / "out", ["Close"], 3, 2)
    with pytest.raises(RuntimeError) as excinfo:
        quarnel.build_dataset(config)
    assert str(excinfo.value) == (
        f"Catalog discovery failed: No CSV files found in input directory: {in_dir}")
    assert capfd.readouterr().out == "Discovering input files...\n"

    write_csv(in_dir / "good.csv", 10)
    write_csv(in_dir / "bad.csv", 10, header="Time,Close")
    with pytest.raises(RuntimeError, match=r"^Failed processing ticker BAD: CSV must have header "
                                           r"with first column 'Date' \(found 'Time'; "
                                           r"pass date_column='Time'\)$"):
        quarnel.build_dataset(config, 1)
    assert "Summary" not in capfd.readouterr().out
    assert not (tmp_path / "out" / "manifest.json").exists()

    (in_dir / "bad.csv").unlink()
    write_csv(in_dir / "GOOD.csv", 10)
    with pytest.raises(RuntimeError, match=r"^Catalog discovery failed: Duplicate ticker GOOD "):
        quarnel.build_dataset(config)


def test_build_argument_conversion(in_dir, tmp_path):
    write_csv(in_dir / "a.csv", 10)
    config = quarnel.create_config(in_dir, tmp_path / "out", ["Close"], 3, 2)
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            quarnel.build_dataset(config, bad)
    with pytest.raises(TypeError):
        quarnel.build_dataset("not a config")
    assert "Run the dataset build pipeline and return the manifest" in quarnel.build_dataset.__doc__


def test_build_releases_the_interpreter_lock(tmp_path):
    # While the build runs on another thread, this thread keeps waking up from short sleeps;
    # if the build held the lock, no wake-up could land inside the build's time span.
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    line = ",".join(["1.5"] * 5)
    body = "\n".join(f"{1_700_000_000 + 60 * r},{line}" for r in range(30_000))
    for i in range(6):
        (in_dir / f"t{i}.csv").write_text("Date,a,b,c,d,e\n" + body + "\n")
    config = quarnel.create_config(in_dir, tmp_path / "out", ["a"], 8, 2)
    span = {}

    def run():
        span["start"] = time.perf_counter()
        span["result"] = quarnel.build_dataset(config, 1)
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=run)
    wakeups = []
    worker.start()
    while worker.is_alive():
        wakeups.append(time.perf_counter())
        time.sleep(0.001)
    worker.join()
    start, end = span["start"], span["end"]
    assert span["result"].total_tickers == 6
    margin = (end - start) / 4
    inside = [t for t in wakeups if start + margin < t < end - margin]
    assert inside, f"no wake-up during a {end - start:.3f} s build"


# --- rows in time order ---------------------------------------------------------------------

# Days of the rows in time order; three rows repeat the timestamp before them.
DAYS = [0, 1, 2, 2, 3, 4, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]


def ordered_rows() -> list[str]:
    """Rows oldest first; every row's values differ, so a row in the wrong place shows."""
    return [f"{1_700_000_000 + 86_400 * d},{10 + (i * 7) % 5},{(i * i) % 17 + 0.5},{100 * i}"
            for i, d in enumerate(DAYS)]


def newest_first_rows() -> list[str]:
    """The same rows newest first: the timestamp groups backwards, each group's rows in the
    order of ordered_rows (rows with equal timestamps keep their file order)."""
    rows = ordered_rows()
    groups: list[list[str]] = []
    for i, row in enumerate(rows):
        if i > 0 and DAYS[i] == DAYS[i - 1]:
            groups[-1].append(row)
        else:
            groups.append([row])
    return [row for group in reversed(groups) for row in group]


def build_rows(tmp_path: pathlib.Path, name: str, rows: list[str], text_prefix: str = ""):
    in_dir = tmp_path / f"{name}_in"
    in_dir.mkdir()
    (in_dir / "aaa.csv").write_text(text_prefix + "\n".join(["Date,Open,Close,Volume"] + rows)
                                    + "\n", encoding="utf-8")
    config = quarnel.create_config(in_dir, tmp_path / f"{name}_out", ["Open", "Close", "Volume"],
                                   4, 2, target_column="Close")
    # DAYS repeats some days on purpose, and the build says so.
    with pytest.warns(RuntimeWarning, match=r"same timestamp as the row before .*: AAA: "):
        return quarnel.build_dataset(config, 1)


@pytest.mark.parametrize("source", ["manifest", "manifest_file"])
def test_newest_first_file_loads_like_oldest_first(tmp_path, capfd, source):
    oldest = build_rows(tmp_path, "oldest", ordered_rows())
    newest = build_rows(tmp_path, "newest", newest_first_rows())
    capfd.readouterr()
    assert oldest.ticker_stats[0].was_sorted is False
    assert newest.ticker_stats[0].was_sorted is True
    assert oldest.ticker_stats[0].duplicate_timestamps == 3
    assert newest.ticker_stats[0].duplicate_timestamps == 3
    stats = json.loads((newest.output_dir / "manifest.json").read_text())["ticker_stats"][0]
    assert stats["was_sorted"] is True and stats["duplicate_timestamps"] == 3

    def load(manifest):
        which = manifest if source == "manifest" else manifest.output_dir / "manifest.json"
        return quarnel.get_dataset(which, 1.0, 2, seed=11)

    want, got = load(oldest), load(newest)
    assert got.n_windows() == want.n_windows() == len(DAYS) - 4 - 2 + 1
    assert [m.start_row for m in got.meta] == [m.start_row for m in want.meta]
    np.testing.assert_array_equal(got.X, want.X)
    np.testing.assert_array_equal(got.Y, want.Y)


def test_dataset_without_was_sorted_loads_in_file_order(tmp_path, capfd):
    """A manifest from before the build sorted rows says was_sorted false: its row numbers
    count in file order, and the loader keeps them that way."""
    newest = build_rows(tmp_path, "newest", newest_first_rows())
    capfd.readouterr()
    path = newest.output_dir / "manifest.json"
    document = json.loads(path.read_text())
    document["ticker_stats"][0]["was_sorted"] = False
    path.write_text(json.dumps(document))
    ds = quarnel.get_dataset(path, 1.0, 1, seed=3)
    close_in_file_order = np.array([float(r.split(",")[2]) for r in newest_first_rows()])
    assert ds.n_windows() > 0
    for i, meta in enumerate(ds.meta):
        np.testing.assert_array_equal(
            ds.Y[i, :, 0],
            close_in_file_order[meta.target_start:meta.target_end].astype(np.float32))


def test_byte_order_mark_file_builds_like_plain(tmp_path, capfd):
    plain = build_rows(tmp_path, "plain", ordered_rows())
    marked = build_rows(tmp_path, "marked", ordered_rows(), text_prefix="\ufeff")
    capfd.readouterr()
    assert (tmp_path / "marked_in" / "aaa.csv").read_bytes().startswith(b"\xef\xbb\xbfDate,")
    assert marked.ticker_stats[0].input_rows == plain.ticker_stats[0].input_rows == len(DAYS)
    want = quarnel.get_dataset(plain, 1.0, 1, seed=5)
    got = quarnel.get_dataset(marked, 1.0, 1, seed=5)
    np.testing.assert_array_equal(got.X, want.X)
    np.testing.assert_array_equal(got.Y, want.Y)


@pytest.mark.parametrize("threads", [2**32 - 1, 100_000], ids=["2**32-1", "100000"])
def test_a_huge_thread_count_runs_with_the_cap(tmp_path, threads):
    (tmp_path / "in").mkdir()
    write_csv(tmp_path / "in" / "aaa.csv", 12)
    config = quarnel.create_config(tmp_path / "in", tmp_path / "out", ["Close"], 3, 1,
                                   target_column="Close")
    manifest = quarnel.build_dataset(config, thread_count=threads, verbose=False)
    assert manifest.total_windows == 9
    assert quarnel.get_dataset(tmp_path / "out" / "manifest.json", thread_count=threads).X.shape[0] == 9


WIDE_CHILD = r"""
import resource, sys
import quarnel
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
input_dir, output_dir = sys.argv[1], sys.argv[2]
config = quarnel.create_config(input_dir, output_dir, ["c0"], 1, 1, target_column="c1")
before = peak()
quarnel.build_dataset(config, thread_count=1, verbose=False)
built = peak()
dataset = quarnel.get_dataset(output_dir + "/manifest.json", thread_count=1)
assert dataset.X.shape == (1, 1, 1)
print(before, built, peak())
"""


def test_a_wide_file_costs_memory_in_proportion_to_its_data(tmp_path):
    # 2 rows of 150,000 columns: the manifest holds a scaler per column (about 25 times the
    # file), so it must be written and read in pieces, never held whole or copied.
    columns = 150_000
    (tmp_path / "in").mkdir()
    csv = tmp_path / "in" / "WIDE.csv"
    names = ",".join(f"c{i}" for i in range(columns))
    rows = [",".join(f"{(r * 7 + i) % 1000}.25" for i in range(columns)) for r in range(2)]
    csv.write_text(f"Date,{names}\n1700000000,{rows[0]}\n1700086400,{rows[1]}\n")
    size = csv.stat().st_size
    result = subprocess.run([sys.executable, "-c", WIDE_CHILD, str(tmp_path / "in"),
                             str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    before, built, loaded = map(int, result.stdout.split())
    assert (built - before) / size < 20, f"build grew by {(built - before) / size:.1f}x the file"
    assert (loaded - before) / size < 20, f"load grew by {(loaded - before) / size:.1f}x the file"
