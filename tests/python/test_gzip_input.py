"""Gzip-compressed and differently cased ticker files: found by discovery and by the load, read
as the plain files, and refused when two files name one ticker or a file does not inflate."""

import gzip
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quarnel

FEATURES = ["Open", "Close"]


def csv_text(seed: int, rows: int) -> str:
    rng = np.random.default_rng(seed)
    lines = ["Date,Open,Close,Volume"]
    for r in range(rows):
        close = "" if r % 11 == 3 else f"{rng.normal(100, 5):.6f}"
        lines.append(f"{1_700_000_000 + 86_400 * r},{rng.normal(100, 5):.6f},{close},"
                     f"{int(rng.integers(1, 10**6))}")
    return "\n".join(lines) + "\n"


def build(in_dir: pathlib.Path, out_dir: pathlib.Path) -> quarnel.ManifestContent:
    config = quarnel.create_config(in_dir, out_dir, FEATURES, 5, 2, target_column="Close",
                                   scaler_kind=quarnel.ScalerKind.Standard)
    return quarnel.build_dataset(config, 2, verbose=False)


TEXTS = {"AAA": csv_text(1, 40), "BBB": csv_text(2, 33), "CCC": csv_text(3, 27)}


def test_gzip_and_upper_case_files_build_and_load_as_plain_ones(tmp_path):
    plain_dir = tmp_path / "plain"
    mixed_dir = tmp_path / "mixed"
    plain_dir.mkdir()
    mixed_dir.mkdir()
    for ticker, text in TEXTS.items():
        (plain_dir / f"{ticker}.csv").write_text(text)
    (mixed_dir / "AAA.csv").write_text(TEXTS["AAA"])
    # Two members, as `cat a.gz b.gz` makes them.
    half = len(TEXTS["BBB"]) // 2
    bbb = gzip.compress(TEXTS["BBB"][:half].encode(), mtime=0) + gzip.compress(
        TEXTS["BBB"][half:].encode(), mtime=0)
    (mixed_dir / "BBB.csv.gz").write_bytes(bbb)
    (mixed_dir / "CCC.CSV").write_text(TEXTS["CCC"])
    (mixed_dir / "notes.gz").write_bytes(gzip.compress(b"not a ticker"))

    plain = build(plain_dir, tmp_path / "plain_out")
    # Any other name is no ticker file, and the build says it did not read it.
    with pytest.warns(RuntimeWarning, match=r"were not read: notes\.gz$"):
        mixed = build(mixed_dir, tmp_path / "mixed_out")
    assert sorted(t.ticker for t in mixed.ticker_stats) == ["AAA", "BBB", "CCC"]
    assert mixed.total_windows == plain.total_windows
    # The stamp is the file on disk, compressed.
    stats = {t.ticker: t for t in mixed.ticker_stats}
    assert stats["BBB"].csv_size == len(bbb) == os.path.getsize(mixed_dir / "BBB.csv.gz")
    assert stats["CCC"].csv_size == len(TEXTS["CCC"])
    for ticker in TEXTS:
        name = f"{ticker}_windows.parquet"
        assert (tmp_path / "mixed_out" / name).read_bytes() == \
               (tmp_path / "plain_out" / name).read_bytes(), ticker

    # The load finds each ticker's file again, the gzip one included, and reads it.
    for manifest in (tmp_path / "plain_out" / "manifest.json",
                     tmp_path / "mixed_out" / "manifest.json"):
        assert quarnel.get_dataset(manifest, seed=5).n_windows() == plain.total_windows
    want = quarnel.get_dataset(tmp_path / "plain_out" / "manifest.json", seed=5)
    got = quarnel.get_dataset(tmp_path / "mixed_out" / "manifest.json", seed=5)
    # The windows compared by ticker and start row.
    def by_window(ds):
        keys = [(m.ticker, m.start_row) for m in ds.meta]
        order = sorted(range(len(keys)), key=keys.__getitem__)
        return [keys[i] for i in order], ds.X[order], ds.Y[order]

    got_keys, got_x, got_y = by_window(got)
    want_keys, want_x, want_y = by_window(want)
    assert got_keys == want_keys
    assert np.array_equal(got_x, want_x, equal_nan=True)
    assert np.array_equal(got_y, want_y, equal_nan=True)
    bbb_only = quarnel.get_dataset(tmp_path / "mixed_out" / "manifest.json", seed=5,
                                   tickers=["BBB"])
    assert {m.ticker for m in bbb_only.meta} == {"BBB"}


@pytest.mark.parametrize("one, other", [("A.csv", "A.csv.gz"), ("a.csv", "A.CSV"),
                                        ("a.Csv.GZ", "A.csv")])
def test_two_files_of_one_ticker_fail_the_build_naming_both(in_dir, tmp_path, one, other):
    (in_dir / one).write_text(TEXTS["AAA"])
    (in_dir / other).write_text(TEXTS["AAA"])
    (in_dir / "B.csv").write_text(TEXTS["BBB"])
    first, second = sorted([str(in_dir / one), str(in_dir / other)])
    with pytest.raises(quarnel.InputFormatError) as excinfo:
        build(in_dir, tmp_path / "out")
    assert str(excinfo.value) == (
        f"Catalog discovery failed: Duplicate ticker A from files {first} and {second}")
    assert not (tmp_path / "out" / "manifest.json").exists()


def test_a_second_file_of_a_built_ticker_fails_the_load_naming_both(in_dir, tmp_path):
    (in_dir / "A.csv").write_text(TEXTS["AAA"])
    (in_dir / "B.csv").write_text(TEXTS["BBB"])
    manifest = build(in_dir, tmp_path / "out")
    (in_dir / "a.csv.gz").write_bytes(gzip.compress(TEXTS["AAA"].encode()))
    message = f"Duplicate ticker A from files {in_dir / 'A.csv'} and {in_dir / 'a.csv.gz'}"
    with pytest.raises(quarnel.InputFormatError) as excinfo:
        quarnel.get_dataset(manifest, seed=1)
    assert str(excinfo.value) == message
    # The other ticker alone loads.
    assert {m.ticker for m in quarnel.get_dataset(manifest, seed=1, tickers=["B"]).meta} == {"B"}


def test_damaged_gzip_fails_naming_the_file(in_dir, tmp_path):
    (in_dir / "A.csv").write_text(TEXTS["AAA"])
    data = gzip.compress(TEXTS["BBB"].encode())
    (in_dir / "B.csv.gz").write_bytes(data[: len(data) // 2])
    with pytest.raises(quarnel.InputFormatError) as excinfo:
        build(in_dir, tmp_path / "out")
    assert str(excinfo.value) == (
        f"Failed processing ticker B: Failed to decompress {in_dir / 'B.csv.gz'}: "
        "unexpected end of the compressed data")


# Runs a build of `in_dir` in a child process whose address space is limited to what it uses
# plus `headroom` bytes; prints the failure's class names, message and the peak memory taken.
BOUNDED_BUILD = """
import json, resource, sys
import quarnel
in_dir, out_dir, headroom = sys.argv[1], sys.argv[2], int(sys.argv[3])
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
config = quarnel.create_config(in_dir, out_dir, ["a"], 2, 1, target_column="a")
try:
    quarnel.build_dataset(config, 1, verbose=False)
    failure = None
except BaseException as e:
    failure = [[c.__name__ for c in type(e).__mro__], str(e)]
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - rss_before
print(json.dumps([failure, peak]))
"""

MIB = 1 << 20


def rows_member(mib: int) -> bytes:
    """One gzip member of `mib` MiB of rows, a few KiB compressed."""
    return gzip.compress(b"2021-01-01,1\n" * (mib * MIB // 13), compresslevel=9)


@pytest.mark.parametrize("members, cls, message, most", [
    # 3 GiB inflated from 3 MB: refused once the count passes the memory left, with no more
    # taken than the last member's size (the trailer's guess) and the counting buffer.
    (48, "InputFormatError",
     "Failed processing ticker BOMB: Failed to decompress {path}: it inflates to more than the "
     "memory available", 256 * MIB),
    # 640 MiB inflates within the limit, but its rows do not fit beside it.
    (10, "StorageError", "Failed processing ticker BOMB: Not enough memory to read {path}",
     1024 * MIB),
], ids=["inflates-past-the-memory-left", "rows-past-the-memory-left"])
def test_a_file_larger_than_memory_fails_naming_it_with_memory_bounded(tmp_path, members, cls,
                                                                        message, most):
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    path = in_dir / "bomb.csv.gz"
    path.write_bytes(gzip.compress(b"Date,a\n") + rows_member(64) * members)
    headroom = 1024 * MIB
    done = subprocess.run([sys.executable, "-c", BOUNDED_BUILD, str(in_dir), str(tmp_path / "out"),
                           str(headroom)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    failure, peak = json.loads(done.stdout)
    assert failure is not None
    classes, text = failure
    assert classes[0] == cls and "Error" in classes, classes
    assert text.startswith(message.format(path=path)), text
    assert peak < most, peak
