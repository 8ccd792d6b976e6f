"""The row store: a build with store_rows writes each ticker's rows and times as .npy files that
NumPy opens; loads read them instead of the CSV files (which may be gone) and give the same bits;
a store file changed after the build is refused as a changed CSV file is."""

import io
import json
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import quarnel

FEATURES = ["open", "volume", "close"]
ROWS = {"AAA": 50, "BBB": 23, "CCC": 31}
QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"


def write_ticker(path: pathlib.Path, seed: int, rows: int) -> None:
    """Random values with empty cells and an infinity, the rows out of time order."""
    rng = np.random.default_rng(seed)
    columns = {
        "open": rng.normal(100.0, 5.0, rows),
        "volume": rng.integers(1, 10**6, rows).astype(np.float64),
        "close": rng.normal(100.0, 5.0, rows),
        "note": rng.normal(0.0, 1.0, rows),
    }
    columns["open"][rows // 3] = np.nan
    columns["close"][rows - 4] = np.inf
    order = rng.permutation(rows) if seed == 1 else np.arange(rows)
    lines = ["Date," + ",".join(columns)]
    for r in order:
        cells = ["" if np.isnan(c[r]) else repr(float(c[r])) for c in columns.values()]
        lines.append(f"{1_700_000_000 + 3_600 * r}," + ",".join(cells))
    path.write_text("\n".join(lines) + "\n")


def make_inputs(d: pathlib.Path) -> pathlib.Path:
    d.mkdir(parents=True, exist_ok=True)
    for seed, (ticker, rows) in enumerate(ROWS.items()):
        write_ticker(d / f"{ticker.lower()}.csv", seed, rows)
    return d


def build(in_dir, out_dir, store, features=FEATURES, target="close",
          kind=quarnel.ScalerKind.Standard):
    config = quarnel.create_config(in_dir, out_dir, features, 5, 2, target_column=target,
                                   scaler_kind=kind, store_rows=store)
    return quarnel.build_dataset(config, 2, False)


def same_bytes(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def read_rows_in_time_order(path: pathlib.Path, columns: list[str]):
    """The CSV file's times and named columns sorted by time (stable), NaN for empty cells."""
    lines = path.read_text().splitlines()
    header = lines[0].split(",")
    cells = [line.split(",") for line in lines[1:]]
    times = np.array([int(c[0]) * 1_000_000_000 for c in cells], dtype=np.int64)
    values = np.array([[float(c[header.index(name)]) if c[header.index(name)] else np.nan
                        for name in columns] for c in cells], dtype=np.float64)
    order = np.argsort(times, kind="stable")
    return times[order], values[order]


def test_a_store_build_writes_arrays_numpy_opens(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    out = tmp_path / "out"
    manifest = build(in_dir, out, True)
    assert manifest.store_rows is True
    assert manifest.store_columns == FEATURES
    document = json.loads((out / "manifest.json").read_text())
    assert document["store_rows"] is True and document["store_columns"] == FEATURES
    for stats in manifest.ticker_stats:
        rows_path = out / f"{stats.ticker}_rows.npy"
        times_path = out / f"{stats.ticker}_times.npy"
        rows = np.load(rows_path, mmap_mode="r")
        times = np.load(times_path, mmap_mode="r")
        assert rows.dtype == np.dtype("<f8") and rows.shape == (ROWS[stats.ticker], 3)
        assert rows.flags.c_contiguous
        assert times.dtype == np.dtype("<i8") and times.shape == (ROWS[stats.ticker],)
        want_times, want_rows = read_rows_in_time_order(in_dir / f"{stats.ticker.lower()}.csv",
                                                        FEATURES)
        assert same_bytes(times, want_times)
        assert same_bytes(rows, want_rows)
        # Byte for byte what numpy.save writes for the same arrays, header included.
        for path, array in ((rows_path, rows), (times_path, times)):
            saved = io.BytesIO()
            np.save(saved, np.ascontiguousarray(array))
            assert path.read_bytes() == saved.getvalue()
        assert (stats.rows_file_size, stats.rows_file_mtime_ns) == (
            rows_path.stat().st_size, rows_path.stat().st_mtime_ns)
        assert (stats.times_file_size, stats.times_file_mtime_ns) == (
            times_path.stat().st_size, times_path.stat().st_mtime_ns)


def test_a_build_without_a_store_records_nothing_of_it(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    out = tmp_path / "out"
    assert quarnel.create_config(in_dir, out, ["open"], 3, 1).store_rows is False
    manifest = build(in_dir, out, False)
    text = (out / "manifest.json").read_text()
    for key in ("store_rows", "store_columns", "rows_file_size", "rows_file_mtime_ns",
                "times_file_size", "times_file_mtime_ns"):
        assert key not in text
    assert not list(out.glob("*.npy"))
    assert manifest.store_rows is False and manifest.store_columns == []
    assert all(s.rows_file_size is None for s in manifest.ticker_stats)


def test_the_target_is_stored_once_after_the_features(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "a", True, features=["open", "volume"], target="close")
    assert manifest.store_columns == ["open", "volume", "close"]
    manifest = build(in_dir, tmp_path / "b", True, features=["close", "open"], target="close")
    assert manifest.store_columns == ["close", "open"]
    assert np.load(tmp_path / "b" / "AAA_rows.npy").shape == (ROWS["AAA"], 2)
    manifest = build(in_dir, tmp_path / "c", True, features=["open"], target=None)
    assert manifest.store_columns == ["open"]


KINDS = [quarnel.ScalerKind.Standard, quarnel.ScalerKind.LogStandard, quarnel.ScalerKind.Robust]


@pytest.mark.parametrize("target", ["close", None], ids=["target", "no-target"])
@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
def test_loads_from_the_store_equal_the_csv_loads_without_the_csv_files(tmp_path, kind, target):
    in_dir = make_inputs(tmp_path / "in")
    build(in_dir, tmp_path / "csv", False, target=target, kind=kind)
    build(in_dir, tmp_path / "store", True, target=target, kind=kind)
    csv_manifest = tmp_path / "csv" / "manifest.json"
    store_manifest = tmp_path / "store" / "manifest.json"
    time_range = (1_700_000_000 + 3_600 * 7) * 10**9, None
    loads = [dict(percentage=1.0, seed=3), dict(percentage=0.6, seed=4, shuffle=False),
             dict(percentage=0.8, seed=5, time_range=time_range, tickers=["AAA", "CCC"])]
    expected = []
    for kwargs in loads:
        ds = quarnel.get_dataset(csv_manifest, **kwargs)
        wd = quarnel.open_dataset(csv_manifest, **kwargs)
        picks = np.arange(len(wd))[::-3]
        expected.append((ds, wd.take(picks), list(wd.batches(4, seed=9)), picks))
    shutil.rmtree(in_dir)

    for kwargs, (ds, taken, batches, picks) in zip(loads, expected):
        got = quarnel.get_dataset(store_manifest, **kwargs)
        assert same_bytes(got.X, ds.X) and same_bytes(got.Y, ds.Y)
        assert [m.start_row for m in got.meta] == [m.start_row for m in ds.meta]
        for name, column in got.meta_arrays().items():
            if name != "tickers":
                assert same_bytes(column, ds.meta_arrays()[name]), name
        wd = quarnel.open_dataset(store_manifest, **kwargs)
        again = wd.take(picks)
        assert same_bytes(again.X, taken.X) and same_bytes(again.Y, taken.Y)
        for a, b in zip(wd.batches(4, seed=9), batches, strict=True):
            assert same_bytes(a.index, b.index) and same_bytes(a.X, b.X) and same_bytes(a.Y, b.Y)
        whole = wd.to_dataset()
        assert same_bytes(whole.X, ds.X) and same_bytes(whole.Y, ds.Y)
        # Pickling reopens the dataset, which maps the store again.
        reopened = pickle.loads(pickle.dumps(wd))
        assert same_bytes(reopened.take(picks).X, taken.X)

    done = subprocess.run([QUARNEL, "verify", tmp_path / "store"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Dataset is sound")


def rewrite_values(path: pathlib.Path) -> None:
    data = bytearray(path.read_bytes())
    data[-1] ^= 0x40
    stat = path.stat()
    path.write_bytes(bytes(data))
    # The same size and a new time: the block checksums tell, at the first read of the block.
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))


def resave_in_fortran_order(path: pathlib.Path) -> None:
    rows = np.load(path)
    stat = path.stat()
    np.save(path, np.asfortranarray(rows))
    # The same size and time as built: only the header tells.
    assert path.stat().st_size == stat.st_size
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))


CHANGES = {
    "rows in another order": ("BBB_rows.npy", resave_in_fortran_order,
                              "header says Fortran order, expected C order"),
    "rows rewritten": ("AAA_rows.npy", rewrite_values, "do not match the checksum"),
    "rows truncated": ("BBB_rows.npy", lambda p: os.truncate(p, p.stat().st_size - 8),
                       "size"),
    "times deleted": ("CCC_times.npy", lambda p: p.unlink(), "missing"),
}


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_a_store_file_changed_after_the_build_is_refused(tmp_path, change):
    name, alter, reason = CHANGES[change]
    in_dir = make_inputs(tmp_path / "in")
    out = tmp_path / "out"
    build(in_dir, out, True)
    shutil.rmtree(in_dir)
    path = out / name
    alter(path)
    ticker = name.split("_")[0]
    start = (f"Row store file {path} for ticker {ticker} changed since the dataset was built "
             f"(")
    with pytest.raises(quarnel.DatasetIntegrityError) as refused:
        quarnel.get_dataset(out / "manifest.json")
    message = str(refused.value)
    assert message.startswith(start) and message.endswith("); rebuild the dataset")
    assert reason in message
    # Refused at the open, or for a change of content at the first read of its block.
    with pytest.raises(quarnel.DatasetIntegrityError) as opened:
        quarnel.open_dataset(out / "manifest.json").to_dataset()
    assert str(opened.value) == message
    # A load of other tickers reads only their files.
    others = [t for t in ROWS if t != ticker]
    assert quarnel.get_dataset(out / "manifest.json", tickers=others).n_windows() > 0
    done = subprocess.run([QUARNEL, "verify", out], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert done.stdout == message + "\n"


def test_the_command_line_builds_a_store(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    out = tmp_path / "out"
    done = subprocess.run([QUARNEL, "build", in_dir, out, "--features", "open,close",
                           "--seq-length", "4", "--horizon", "1", "--target", "close",
                           "--store-rows", "--quiet"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads((out / "manifest.json").read_text())["store_columns"] == ["open", "close"]
    assert np.load(out / "CCC_rows.npy").shape == (ROWS["CCC"], 2)


def test_shards_with_and_without_a_store_do_not_merge(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    out = tmp_path / "out"
    with_store = quarnel.create_config(in_dir, out, FEATURES, 5, 2, store_rows=True)
    without = quarnel.create_config(in_dir, out, FEATURES, 5, 2)
    a = quarnel.build_dataset(with_store, verbose=False, tickers=["AAA"], write_manifest=False)
    b = quarnel.build_dataset(without, verbose=False, tickers=["BBB"], write_manifest=False)
    with pytest.raises(RuntimeError, match="^Shard manifests differ in store_rows: "
                                           "shard 0 and shard 1$"):
        quarnel.merge_manifests([a, b])
    c = quarnel.build_dataset(with_store, verbose=False, tickers=["BBB", "CCC"],
                              write_manifest=False)
    merged = quarnel.merge_manifests([a, c])
    assert merged.store_rows and merged.store_columns == FEATURES
    shutil.rmtree(in_dir)
    assert quarnel.get_dataset(out / "manifest.json").n_windows() == merged.total_windows


BIG_ROWS = 200_000  # 3.2 MB of rows: four blocks of checksums, the last one short


def write_big_ticker(path: pathlib.Path, seed: int) -> None:
    values = np.random.default_rng(seed).normal(100.0, 5.0, (BIG_ROWS, 2))
    lines = [f"{1_700_000_000 + 60 * r},{a!r},{b!r}\n"
             for r, (a, b) in enumerate(values.tolist())]
    path.write_text("Date,open,close\n" + "".join(lines))


@pytest.fixture(scope="module")
def big_inputs(tmp_path_factory) -> pathlib.Path:
    """Two tickers of the same number of rows, so that their store files have the same size."""
    in_dir = tmp_path_factory.mktemp("big_in")
    write_big_ticker(in_dir / "aaa.csv", 1)
    write_big_ticker(in_dir / "bbb.csv", 2)
    return in_dir


def build_big(in_dir: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    config = quarnel.create_config(in_dir, out, ["open", "close"], 8, 2, target_column="close",
                                   store_rows=True)
    quarnel.build_dataset(config, 2, False)
    return out / "manifest.json"


def keeping_time(path: pathlib.Path, alter) -> None:
    """Changes the file with `alter`, then puts its modification time back (as cp -p does)."""
    stat = path.stat()
    alter(path)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))


def flip_byte(offset: int):
    def alter(path: pathlib.Path) -> None:
        data = bytearray(path.read_bytes())
        data[offset] ^= 0x01
        path.write_bytes(bytes(data))
    return alter


def verify_lines(out: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([QUARNEL, "verify", out], capture_output=True, text=True, timeout=120)


SAME_SIZE_CHANGES = {
    # Every block differs, the first window's included.
    "another ticker's rows copied over": (
        lambda p: shutil.copyfile(p.with_name("BBB_rows.npy"), p), False),
    # Only the last block differs: the windows of the first blocks still load.
    "a value in the last block rewritten": (flip_byte(-3), True),
}


@pytest.mark.parametrize("change", list(SAME_SIZE_CHANGES), ids=list(SAME_SIZE_CHANGES))
def test_a_rows_file_changed_under_its_size_and_time_is_refused(big_inputs, tmp_path, change):
    alter, first_blocks_sound = SAME_SIZE_CHANGES[change]
    manifest = build_big(big_inputs, tmp_path / "out")
    sound = quarnel.open_dataset(manifest, tickers=["AAA"], shuffle=False)
    last = len(sound) - 1
    first = sound.take([0])
    rows = tmp_path / "out" / "AAA_rows.npy"
    size = rows.stat().st_size
    keeping_time(rows, alter)
    assert rows.stat().st_size == size
    start = (f"Row store file {rows} for ticker AAA changed since the dataset was built "
             f"(bytes ")

    with pytest.raises(quarnel.DatasetIntegrityError) as refused:
        quarnel.get_dataset(manifest)
    assert str(refused.value).startswith(start)
    assert str(refused.value).endswith(
        " do not match the checksum the manifest recorded for them); rebuild the dataset")
    done = verify_lines(tmp_path / "out")
    assert done.returncode == 1 and done.stdout == str(refused.value) + "\n"

    # The open reads no block; each read checks the blocks it touches before it copies them.
    wd = quarnel.open_dataset(manifest, tickers=["AAA"], shuffle=False)
    if first_blocks_sound:
        assert same_bytes(wd.take([0]).X, first.X)
    reads = {
        "take": lambda: wd.take([0, last]),
        "item": lambda: wd[last],
        "batches": lambda: list(wd.batches(4096, shuffle=False)),
        "to_dataset": wd.to_dataset,
    }
    for name, read in reads.items():
        with pytest.raises(quarnel.DatasetIntegrityError, match="^" + re.escape(start)):
            read()
    # The other ticker's files are untouched and still load.
    assert quarnel.open_dataset(manifest, tickers=["BBB"]).take([0]).X.shape == (1, 8, 2)


def test_a_times_file_changed_under_its_size_and_time_is_refused(big_inputs, tmp_path):
    manifest = build_big(big_inputs, tmp_path / "out")
    times = tmp_path / "out" / "AAA_times.npy"
    keeping_time(times, flip_byte(-2))
    message = f"Row store file {times} for ticker AAA changed since the dataset was built (bytes "
    with pytest.raises(quarnel.DatasetIntegrityError, match="^" + re.escape(message)):
        quarnel.get_dataset(manifest)
    wd = quarnel.open_dataset(manifest, tickers=["AAA"])
    with pytest.raises(quarnel.DatasetIntegrityError, match="^" + re.escape(message)):
        wd.meta_arrays()
    assert verify_lines(tmp_path / "out").stdout.startswith(message)


def append_zeros(path: pathlib.Path) -> None:
    with open(path, "ab") as f:
        f.write(bytes(8))


def grow_with_manifest(path: pathlib.Path) -> None:
    """Eight more bytes, and a manifest that records the grown file's size and time."""
    append_zeros(path)
    document_path = path.parent / "manifest.json"
    document = json.loads(document_path.read_text())
    for stats in document["ticker_stats"]:
        if stats["ticker"] == "AAA":
            stats["rows_file_size"] = path.stat().st_size
            stats["rows_file_mtime_ns"] = path.stat().st_mtime_ns
    document_path.write_text(json.dumps(document))


RESIZED = {
    "grown": (lambda p: keeping_time(p, append_zeros), "size "),
    "cut short": (lambda p: keeping_time(p, lambda q: os.truncate(q, q.stat().st_size - 8)),
                  "size "),
    "grown, the manifest following": (grow_with_manifest,
                                      "holds 3200008 bytes of data, its header needs 3200000"),
}


@pytest.mark.parametrize("change", list(RESIZED), ids=list(RESIZED))
def test_a_store_file_whose_size_no_longer_fits_its_header_is_refused_at_open(
        big_inputs, tmp_path, change):
    alter, reason = RESIZED[change]
    manifest = build_big(big_inputs, tmp_path / "out")
    rows = tmp_path / "out" / "AAA_rows.npy"
    alter(rows)
    start = f"Row store file {rows} for ticker AAA changed since the dataset was built ("
    for load in (quarnel.open_dataset, quarnel.get_dataset):
        with pytest.raises(quarnel.DatasetIntegrityError) as refused:
            load(manifest)
        assert str(refused.value).startswith(start) and reason in str(refused.value)


@pytest.mark.parametrize("store", [True, False], ids=["row-store", "csv"])
@pytest.mark.parametrize("copy", [shutil.copy2, shutil.copy], ids=["times-kept", "times-new"])
@pytest.mark.parametrize("relative", [True, False], ids=["relative-out", "absolute-out"])
def test_a_dataset_copied_to_another_directory_still_loads_and_verifies(
        big_inputs, tmp_path, monkeypatch, store, copy, relative):
    # Content checksums bind the files, so neither where the dataset was built nor the copies'
    # modification times (cp -a keeps them, a plain cp does not) matter.
    monkeypatch.chdir(tmp_path)
    out = pathlib.Path("out") if relative else tmp_path / "out"
    config = quarnel.create_config(big_inputs, out, ["open", "close"], 8, 2, target_column="close",
                                   store_rows=store)
    quarnel.build_dataset(config, 2, False)
    want = quarnel.get_dataset(out / "manifest.json", seed=1)
    shutil.copytree(tmp_path / "out", tmp_path / "elsewhere" / "copy", copy_function=copy)
    shutil.rmtree(tmp_path / "out")
    moved = tmp_path / "elsewhere" / "copy" / "manifest.json"
    got = quarnel.get_dataset(moved, seed=1)
    assert same_bytes(got.X, want.X) and same_bytes(got.Y, want.Y)
    wd = quarnel.open_dataset(moved, seed=1)
    assert same_bytes(wd.to_dataset().X, want.X)
    done = verify_lines(tmp_path / "elsewhere" / "copy")
    assert done.returncode == 0 and done.stdout.startswith("Dataset is sound"), done.stdout


def test_a_rebuild_replaces_the_store_files_instead_of_rewriting_them(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    manifest = tmp_path / "out" / "manifest.json"
    build(in_dir, tmp_path / "out", True)
    wd = quarnel.open_dataset(manifest, shuffle=False)
    before = wd.take(np.arange(len(wd)))
    # Other rows, fewer of them: a rewrite in place would change or cut the mapped pages.
    for seed, ticker in enumerate(ROWS):
        write_ticker(in_dir / f"{ticker.lower()}.csv", seed + 10, 12)
    build(in_dir, tmp_path / "out", True)
    after = wd.take(np.arange(len(wd)))
    assert same_bytes(after.X, before.X) and same_bytes(after.Y, before.Y)
    assert len(quarnel.open_dataset(manifest)) != len(wd)


def test_a_manifest_without_block_checksums_checks_size_and_time_alone(big_inputs, tmp_path):
    manifest = build_big(big_inputs, tmp_path / "out")
    document = json.loads(manifest.read_text())
    for stats in document["ticker_stats"]:
        assert len(stats.pop("rows_file_blocks")) == 4 and len(stats.pop("times_file_blocks")) == 2
    manifest.write_text(json.dumps(document))
    keeping_time(tmp_path / "out" / "AAA_rows.npy", flip_byte(-3))
    assert quarnel.get_dataset(manifest).n_windows() == 2 * (BIG_ROWS - 9)
    wd = quarnel.open_dataset(manifest, tickers=["AAA"], shuffle=False)
    assert wd.take([len(wd) - 1]).X.shape == (1, 8, 2)
    assert verify_lines(tmp_path / "out").returncode == 0
