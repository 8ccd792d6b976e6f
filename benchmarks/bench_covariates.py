"""Batch throughput and peak memory with four calendar features against none.

The standard dataset (200 tickers x 20,000 rows of OHLCV, seq_length 64, horizon 1, target close)
is built plain and with calendar=["hour_of_day", "day_of_week", "day_of_month",
"month_of_year"] (8 more floats per row of X, 13 instead of 5), each once reading its CSV files and once
with a row store. Each is opened with open_dataset in a fresh process that then pulls one epoch of
batches of 1,024 windows; the process reports the open's time, the epoch's windows per second
and bytes per second, and its peak resident memory. Target: the calendar epoch at least 0.8x the
plain one's rate (both rates are printed: each calendar window carries 2.6x the bytes), set
beside the bytes per second that rate would take and what one NumPy copy moves on this machine.

Sizes can be lowered for a quick run: QUARNEL_COVARIATES_BENCH_TICKERS and
QUARNEL_COVARIATES_BENCH_ROWS replace the standard dataset by one generated with those sizes.
"""

import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import quarnel
from sample_data import sample_dir

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
FEATURES = ["open", "high", "low", "close", "volume"]
CALENDAR = ["hour_of_day", "day_of_week", "day_of_month", "month_of_year"]


def build(source, out, calendar, store_rows):
    config = quarnel.create_config(source, out, FEATURES, 64, 1, target_column="close",
                                   store_rows=store_rows, calendar=calendar)
    quarnel.build_dataset(config, 0, False)
    return out / "manifest.json"


def epoch(manifest: str) -> dict:
    """Runs in a fresh process: open, one epoch of batches, peak memory."""
    start = time.perf_counter()
    wd = quarnel.open_dataset(manifest, seed=3)
    opened = time.perf_counter() - start
    windows = 0
    nbytes = 0
    start = time.perf_counter()
    for batch in wd.batches(1024, seed=5):
        windows += len(batch)
        nbytes += batch.X.nbytes + batch.Y.nbytes
    seconds = time.perf_counter() - start
    return {"open": opened, "windows_per_s": windows / seconds, "bytes_per_s": nbytes / seconds,
            "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}


def measure(manifest: pathlib.Path) -> dict:
    code = ("import json, sys; sys.path.insert(0, %r); import bench_covariates as b; "
            "print(json.dumps(b.epoch(%r)))" % (str(pathlib.Path(__file__).parent),
                                                str(manifest)))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def copy_rate() -> float:
    """Bytes per second of a NumPy copy of 1 GB into an array already in memory (as a stream's
    batch buffers are), best of three: how fast this machine moves memory."""
    import numpy as np

    source = np.ones(1 << 28, dtype=np.float32)
    target = np.zeros_like(source)
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        np.copyto(target, source)
        best = min(best, time.perf_counter() - start)
    return source.nbytes / best


def measure_copy_rate() -> float:
    # In a process of its own, so that its 2 GB stay out of the peaks measured.
    code = ("import sys; sys.path.insert(0, %r); import bench_covariates as b; "
            "print(b.copy_rate())" % str(pathlib.Path(__file__).parent))
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    return float(out.strip().splitlines()[-1])


def main() -> int:
    with tempfile.TemporaryDirectory(dir=DATA if DATA.exists() else None) as tmp:
        work = pathlib.Path(tmp)
        source = sample_dir(DATA, work, os.environ.get("QUARNEL_COVARIATES_BENCH_TICKERS"),
                            os.environ.get("QUARNEL_COVARIATES_BENCH_ROWS"))
        for from_store in (False, True):
            where = "row store" if from_store else "CSV"
            plain = build(source, work / f"plain_{from_store:d}", None, from_store)
            dated = build(source, work / f"calendar_{from_store:d}", CALENDAR, from_store)
            # In turns, best of two, so that a noisy neighbour hits both alike.
            runs = {"plain": [], "calendar": []}
            for _ in range(2):
                runs["plain"].append(measure(plain))
                runs["calendar"].append(measure(dated))
            best = {k: max(v, key=lambda r: r["windows_per_s"]) for k, v in runs.items()}
            for name, r in best.items():
                print(f"{where}, {name}: open {r['open']:.2f} s, epoch "
                      f"{r['windows_per_s'] / 1e6:.2f} M windows/s "
                      f"({r['bytes_per_s'] / 1e9:.2f} GB/s), peak {r['peak_mb']:.0f} MB")
            ratio = best["calendar"]["windows_per_s"] / best["plain"]["windows_per_s"]
            byte_ratio = best["calendar"]["bytes_per_s"] / best["plain"]["bytes_per_s"]
            print(f"{where}: calendar/plain windows per second {ratio:.2f} (target >= 0.80: "
                  f"{'ok' if ratio >= 0.8 else 'MISSED'}), bytes per second {byte_ratio:.2f}",
                  flush=True)
            # At 0.8x the plain rate, the calendar epoch would have to deliver this many bytes.
            needed = 0.8 * best["plain"]["windows_per_s"] * (
                best["calendar"]["bytes_per_s"] / best["calendar"]["windows_per_s"])
            rate = measure_copy_rate()
            print(f"{where}: 0.8x the plain rate needs {needed / 1e9:.2f} GB/s of calendar "
                  f"windows; a NumPy copy here moves {rate / 1e9:.2f} GB/s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
