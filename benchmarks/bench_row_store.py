"""Loads from a row store (the .npy files a build with store_rows writes) against their plain
counterparts:

(a) get_dataset from the store against one NumPy copy into a fresh array the size of X + Y
    (target: at most 1.1x);
(b) time to the first batch of open_dataset from the store against open_dataset from the CSV
    files (target: at most 0.1x);
(c) one shuffled epoch of open_dataset over a store of at least 4 GB generated here and removed
    afterwards, in a process of its own: its peak RssAnon and RssFile (/proc/self/status), and
    RssAnon as a fraction of the store's size (target: at most 10%).

(a) and (b) use the standard dataset (200 tickers x 20,000 rows, seq_length 64, 5 features, a
target). Sizes can be lowered for a quick run: QUARNEL_STORE_BENCH_TICKERS and
QUARNEL_STORE_BENCH_ROWS replace the standard dataset by one generated with those sizes,
QUARNEL_STORE_BENCH_SEQ sets seq_length, and QUARNEL_STORE_BENCH_GB the size of (c)'s store
(0 skips it). (c) is skipped with a message when the disk lacks room for it.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings

import numpy as np

import quarnel
from sample_data import sample_dir

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
FEATURES = ["open", "high", "low", "close", "volume"]
TICKERS = os.environ.get("QUARNEL_STORE_BENCH_TICKERS")
ROWS = os.environ.get("QUARNEL_STORE_BENCH_ROWS")
SEQ = int(os.environ.get("QUARNEL_STORE_BENCH_SEQ", "64"))
LARGE_GB = float(os.environ.get("QUARNEL_STORE_BENCH_GB", "4"))
BATCH = 1024
# (c): wide rows, so that the store's rows outweigh the window index (20 bytes a window).
WIDE_COLUMNS = 64
WIDE_TICKERS = 32
WIDE_SEQ = 8


def verdict(ok: bool) -> str:
    return "ok" if ok else "MISSED"


def source_dir(work: pathlib.Path) -> pathlib.Path:
    """The standard dataset, or one of the sizes the environment asks for."""
    return sample_dir(DATA, work, TICKERS, ROWS)


def build(source: pathlib.Path, out: pathlib.Path, store: bool) -> pathlib.Path:
    config = quarnel.create_config(source, out, FEATURES, SEQ, 1, target_column="close",
                                   store_rows=store)
    quarnel.build_dataset(config, 0, False)
    return out / "manifest.json"


def bench_get_dataset(store_manifest: pathlib.Path) -> None:
    # A first load to learn the size; then loads and copies in turns, so that what else the
    # machine does weighs on both alike. Best of three of each.
    ds = quarnel.get_dataset(store_manifest, seed=7)
    floats = ds.X.size + ds.Y.size
    del ds
    source = np.ones(floats, dtype=np.float32)
    best = copy_best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        ds = quarnel.get_dataset(store_manifest, seed=7)
        best = min(best, time.perf_counter() - start)
        del ds
        start = time.perf_counter()
        copied = source.copy()
        copy_best = min(copy_best, time.perf_counter() - start)
        del copied
    ratio = best / copy_best
    print(f"(a) get_dataset from the store, X + Y {floats * 4 / 1e9:.3f} GB")
    print(f"  get_dataset from the store                 {best:.3f} s")
    print(f"  one NumPy copy of that size                {copy_best:.3f} s")
    print(f"  store load / copy                          {ratio:.2f}x  (target <= 1.10x)  "
          f"{verdict(ratio <= 1.10)}")


def first_batch_seconds(manifest: pathlib.Path) -> float:
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        wd = quarnel.open_dataset(manifest, seed=7)
        next(iter(wd.batches(BATCH, seed=1)))
        best = min(best, time.perf_counter() - start)
        del wd
    return best


def bench_first_batch(csv_manifest: pathlib.Path, store_manifest: pathlib.Path) -> None:
    csv = first_batch_seconds(csv_manifest)
    store = first_batch_seconds(store_manifest)
    print("(b) time to the first batch of open_dataset")
    print(f"  from the CSV files                         {csv:.3f} s")
    print(f"  from the store                             {store:.3f} s")
    print(f"  store / CSV                                {store / csv:.3f}x  (target <= 0.10x)  "
          f"{verdict(store <= 0.10 * csv)}")


# One epoch in a process of its own, sampling its own resident sizes after every batch.
EPOCH_CHILD = textwrap.dedent("""
    import json, sys, time
    import quarnel

    def resident():
        sizes = {}
        with open("/proc/self/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("RssAnon", "RssFile"):
                    sizes[key] = int(value.split()[0]) * 1024
        return sizes

    peak = resident()
    start = time.perf_counter()
    wd = quarnel.open_dataset(sys.argv[1], seed=7)
    windows = 0
    for batch in wd.batches(int(sys.argv[2]), seed=1):
        windows += len(batch)
        for key, value in resident().items():
            peak[key] = max(peak[key], value)
    print(json.dumps({"windows": windows, "seconds": time.perf_counter() - start, **peak}))
""")


def write_wide_csv(path: pathlib.Path, rows: int) -> None:
    """`rows` rows of WIDE_COLUMNS integer-valued columns, rendered from a pool of row texts."""
    rng = np.random.default_rng(11)
    pool = [",".join(map(str, row)) for row in rng.integers(1, 100_000, (4096, WIDE_COLUMNS))]
    header = "Date," + ",".join(f"c{j}" for j in range(WIDE_COLUMNS)) + "\n"
    with open(path, "w") as f:
        f.write(header)
        step = 65_536
        for begin in range(0, rows, step):
            end = min(rows, begin + step)
            f.write("".join(f"{1_000_000_000 + 60 * r},{pool[r % 4096]}\n"
                            for r in range(begin, end)))


def bench_large_epoch(work: pathlib.Path) -> None:
    store_bytes = int(LARGE_GB * 1e9)
    rows = max(WIDE_SEQ + 2, store_bytes // (WIDE_TICKERS * (WIDE_COLUMNS + 1) * 8))
    csv_bytes = rows * (WIDE_COLUMNS * 6 + 12)
    needed = store_bytes + csv_bytes + (1 << 30)
    free = shutil.disk_usage(work).free
    if free < needed:
        print(f"(c) skipped: {needed / 1e9:.1f} GB needed on {work}, {free / 1e9:.1f} GB free")
        return
    source = work / "wide_csv"
    source.mkdir()
    # One file under every ticker's name: the disk holds one CSV file, the store all of them.
    write_wide_csv(source / "t00.csv", rows)
    for t in range(1, WIDE_TICKERS):
        os.link(source / "t00.csv", source / f"t{t:02d}.csv")
    out = work / "wide_store"
    columns = [f"c{j}" for j in range(WIDE_COLUMNS)]
    config = quarnel.create_config(source, out, columns, WIDE_SEQ, 1, target_column="c0",
                                   store_rows=True)
    start = time.perf_counter()
    quarnel.build_dataset(config, 0, False)
    built = time.perf_counter() - start
    shutil.rmtree(source)
    size = sum(p.stat().st_size for p in out.glob("*.npy"))
    done = subprocess.run([sys.executable, "-c", EPOCH_CHILD, str(out / "manifest.json"),
                           str(BATCH)], check=True, capture_output=True, text=True)
    result = json.loads(done.stdout)
    fraction = result["RssAnon"] / size
    print(f"(c) one shuffled epoch over a {size / 1e9:.2f} GB store ({result['windows']} windows "
          f"of {WIDE_SEQ} x {WIDE_COLUMNS}, built in {built:.1f} s)")
    print(f"  epoch                                      {result['seconds']:.1f} s")
    print(f"  peak RssAnon                               {result['RssAnon'] / 1e9:.3f} GB")
    print(f"  peak RssFile                               {result['RssFile'] / 1e9:.3f} GB")
    print(f"  RssAnon / store size                       {fraction:.3f}  (target <= 0.10)  "
          f"{verdict(fraction <= 0.10)}")


def main() -> int:
    # The standard dataset's folder holds its marker file beside the CSV files.
    warnings.simplefilter("ignore", RuntimeWarning)
    DATA.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=DATA) as tmp:
        work = pathlib.Path(tmp)
        source = source_dir(work)
        csv_manifest = build(source, work / "csv_out", False)
        store_manifest = build(source, work / "store_out", True)
        bench_get_dataset(store_manifest)
        bench_first_batch(csv_manifest, store_manifest)
        shutil.rmtree(work / "csv_out")
        shutil.rmtree(work / "store_out")
        if LARGE_GB > 0:
            bench_large_epoch(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
