"""Windows on demand against the materialised load, on the standard dataset (200 tickers x 20,000
rows, seq_length 64, 5 features, a target; 3,987,200 windows):

- peak memory of open_dataset plus one shuffled epoch of batches of 1,024, against the peak of
  get_dataset (each in a fresh process, its ru_maxrss; target: at most 10%);
- batch throughput over that epoch (windows per second), against fancy-indexing the materialised
  X and Y with the same index batches (target: at least as fast), for batches of 1,024 and of 256.
  batches() prepares each batch on a thread of its own while the caller takes the one before, and
  gathers it over the dataset's threads (2 here); NumPy indexes on the calling thread;
- the same index batches through `take`, which gathers on the caller's behalf, against a NumPy
  gather on the same number of threads: with 1 thread `take` against `X[idx], Y[idx]`, with 2
  threads `take` against `np.take` of each half of the batch on a pool of 2 threads (the calling
  thread waits in both);
- time to the first batch (open_dataset and one batch) against get_dataset (target: at most 0.5x).

The dataset is the one bench_load builds (build/bench-data/load_200x20000_seq64); it is built here
when missing. --small runs on a small generated dataset, to check that the script works.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import quarnel

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
SOURCE = DATA / "tickers_200x20000"
OUTPUT = DATA / "load_200x20000_seq64"
BATCH = 1024
# Every batch size whose throughput is measured; the peaks and first batch are of the last.
BATCH_SIZES = (256, 1024)
SEED = 7

# The thread counts of the take comparison.
TAKE_THREADS = (1, 2)

# Each measurement runs in a process of its own, so that its peak resident size is its own.
CHILD = textwrap.dedent("""
    import json, resource, sys, time
    from concurrent.futures import ThreadPoolExecutor
    import numpy as np
    import quarnel

    def gather_on(pool, threads, source, idx):
        # The batch cut into one part per thread, each gathered by np.take on a thread of the
        # pool into its slice of one array.
        out = np.empty((len(idx),) + source.shape[1:], source.dtype)
        bounds = np.linspace(0, len(idx), threads + 1).astype(int)
        parts = [pool.submit(np.take, source, idx[a:b], 0, out[a:b], "clip")
                 for a, b in zip(bounds[:-1], bounds[1:])]
        for part in parts:
            part.result()
        return out

    mode, manifest, order_file, batch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    take_threads = json.loads(sys.argv[5])
    result = {}
    start = time.perf_counter()
    if mode == "open":
        wd = quarnel.open_dataset(manifest, seed=7)
        it = wd.batches(batch, seed=1, epoch=0)
        first = next(it)
        result["first_batch_s"] = time.perf_counter() - start
        result["rows_bytes"] = wd.nbytes
        order = [first.index]
        start = time.perf_counter()
        windows = len(first)
        for b in it:
            windows += len(b)
            order.append(b.index)
        result["epoch_s"] = time.perf_counter() - start
        result["windows"] = windows
        result["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        np.save(order_file, np.concatenate(order))
        del it, wd
        for threads in take_threads:
            wd = quarnel.open_dataset(manifest, seed=7, thread_count=threads)
            start = time.perf_counter()
            for idx in order:
                b = wd.take(idx)
            result[f"take_{threads}_s"] = time.perf_counter() - start
            del b, wd
    else:
        ds = quarnel.get_dataset(manifest, seed=7)
        result["load_s"] = time.perf_counter() - start
        result["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        X, Y = ds.X, ds.Y
        order = np.load(order_file)
        batches = [order[k:k + batch] for k in range(0, len(order), batch)]
        start = time.perf_counter()
        for idx in batches:
            x, y = X[idx], Y[idx]
        result["epoch_s"] = time.perf_counter() - start
        for threads in take_threads:
            if threads == 1:
                result["take_1_s"] = result["epoch_s"]
                continue
            with ThreadPoolExecutor(threads) as pool:
                start = time.perf_counter()
                for idx in batches:
                    x, y = gather_on(pool, threads, X, idx), gather_on(pool, threads, Y, idx)
                result[f"take_{threads}_s"] = time.perf_counter() - start
        result["windows"] = len(order)
    print(json.dumps(result))
""")


def ensure_built(source: pathlib.Path = SOURCE, output: pathlib.Path = OUTPUT) -> pathlib.Path:
    manifest = output / "manifest.json"
    if manifest.exists():
        return manifest
    config = quarnel.create_config(source, output, ["open", "high", "low", "close", "volume"], 64,
                                   1, target_column="close")
    quarnel.build_dataset(config, 0, False)
    return manifest


def run(mode: str, manifest: pathlib.Path, order_file: pathlib.Path, batch: int = BATCH) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, mode, str(manifest), str(order_file),
                          str(batch), json.dumps(TAKE_THREADS)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        if "--small" in sys.argv[1:]:
            source = pathlib.Path(tmp) / "tickers"
            subprocess.run([sys.executable, str(ROOT / "examples" / "make_sample_data.py"),
                            str(source), "--tickers", "8", "--rows", "3000", "--seed", "7"],
                           check=True, capture_output=True)
            manifest = ensure_built(source, pathlib.Path(tmp) / "small_seq64")
        else:
            manifest = ensure_built()
        order_file = pathlib.Path(tmp) / "order.npy"
        # Best of two for the times; the peaks are the larger of the two.
        rates = {}
        take_rates = {}
        for batch in BATCH_SIZES:
            lazy = [run("open", manifest, order_file, batch) for _ in range(2)]
            full = [run("full", manifest, order_file, batch) for _ in range(2)]
            rates[batch] = (max(r["windows"] / r["epoch_s"] for r in lazy),
                            max(r["windows"] / r["epoch_s"] for r in full))
            take_rates[batch] = {
                threads: (max(r["windows"] / r[f"take_{threads}_s"] for r in lazy),
                          max(r["windows"] / r[f"take_{threads}_s"] for r in full))
                for threads in TAKE_THREADS}
    lazy_peak = max(r["peak_bytes"] for r in lazy)
    full_peak = max(r["peak_bytes"] for r in full)
    first = min(r["first_batch_s"] for r in lazy)
    load = min(r["load_s"] for r in full)
    windows = lazy[0]["windows"]

    def verdict(ok: bool) -> str:
        return "ok" if ok else "MISSED"

    print(f"{windows} windows (seq_length 64, 5 features, horizon 1), batches of {BATCH}, "
          f"one shuffled epoch")
    print(f"  rows and index held by the WindowDataset   {lazy[0]['rows_bytes'] / 1e9:.3f} GB")
    print(f"  peak memory, open_dataset + epoch          {lazy_peak / 1e9:.3f} GB")
    print(f"  peak memory, get_dataset                   {full_peak / 1e9:.3f} GB")
    print(f"  open / get_dataset peak                    {lazy_peak / full_peak:.3f}x  "
          f"(target <= 0.10x)  {verdict(lazy_peak <= 0.10 * full_peak)}")
    for batch, (lazy_rate, full_rate) in rates.items():
        print(f"  batches of {batch:<5} from the WindowDataset  {lazy_rate / 1e6:.2f} M windows/s  "
              f"(a preparing thread, gathering on the dataset's threads)")
        print(f"  X[idx], Y[idx] of the materialised arrays  {full_rate / 1e6:.2f} M windows/s  "
              f"(the calling thread)")
        print(f"  batches / fancy indexing                   {lazy_rate / full_rate:.2f}x  "
              f"(target >= 1.0x)  {verdict(lazy_rate >= full_rate)}")
        for threads, (take_rate, gather_rate) in take_rates[batch].items():
            numpy_side = "X[idx], Y[idx]" if threads == 1 else "np.take of each part"
            print(f"  take, {threads} thread{'s' if threads > 1 else ' '}, batches of {batch:<5}    "
                  f"{take_rate / 1e6:.2f} M windows/s against {numpy_side} on "
                  f"{threads} thread{'s' if threads > 1 else ''} "
                  f"{gather_rate / 1e6:.2f} M windows/s: {take_rate / gather_rate:.2f}x")
    print(f"  time to the first batch                    {first:.3f} s")
    print(f"  get_dataset                                {load:.3f} s")
    print(f"  first batch / get_dataset                  {first / load:.2f}x  "
          f"(target <= 0.5x)  {verdict(first <= 0.5 * load)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
