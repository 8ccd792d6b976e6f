"""Resumable, sharded batches of a WindowDataset on the standard dataset (200 tickers x 20,000
rows, seq_length 64, 5 features, a target; 3,987,200 windows):

- batch latency while a consumer pulls one shuffled epoch of batches of 1,024 without pause:
  the 99th percentile against the median (target: at most 3x);
- resuming an epoch at position p (a quarter, half and nine tenths of it, and its last global
  batch): the time from batches(state=...) to the first batch, minus that of a fresh epoch,
  against one epoch's iteration time (target: at most 0.01x), for the keyed permutation (the
  default; constant time) and the Fisher-Yates shuffle (which settles p positions again);
  and once at half the epoch in a dataset just opened, as after a restart, where the state is
  first checked against the dataset's fingerprint;
- four worker processes (fork, as a loader's workers are made) each taking its quarter of the
  batches of a row-store dataset (built with store_rows=True): the sum of their private memory
  growth (RssAnon, /proc/PID/status) against that of one worker taking every batch, plus the
  batches each worker holds at once (target: at most 1.2x one worker's plus those batches).

--small runs everything on a small generated dataset, to check that the script works.
"""

import json
import multiprocessing
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import quarnel

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
FEATURES = ["open", "high", "low", "close", "volume"]
BATCH = 1024
SEED = 7
WORKERS = 4
# Batches a worker holds at once: the two its stream prepares ahead and the one in hand.
HELD_BATCHES = 3


def ensure_built(source: pathlib.Path, output: pathlib.Path, store_rows: bool) -> pathlib.Path:
    manifest = output / "manifest.json"
    if manifest.exists():
        return manifest
    config = quarnel.create_config(source, output, FEATURES, 64, 1, target_column="close",
                                   store_rows=store_rows)
    quarnel.build_dataset(config, 0, False)
    return manifest


def latency(wd) -> dict:
    """Per-batch waits over one epoch, the consumer pulling without pause."""
    waits = []
    it = wd.batches(BATCH, seed=SEED)
    start = time.perf_counter()
    windows = 0
    while True:
        before = time.perf_counter()
        try:
            batch = next(it)
        except StopIteration:
            break
        waits.append(time.perf_counter() - before)
        windows += len(batch)
    epoch_s = time.perf_counter() - start
    # The first batch waits for the stream to start; the steady state is what is asked about.
    steady = sorted(waits[1:]) or waits
    return {"epoch_s": epoch_s, "windows": windows, "median": statistics.median(steady),
            "p99": steady[min(len(steady) - 1, int(0.99 * len(steady)))]}


def first_batch_time(wd, **kwargs) -> float:
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        next(wd.batches(BATCH, seed=SEED, **kwargs))
        best = min(best, time.perf_counter() - start)
    return best


def restart_time(manifest: pathlib.Path, **kwargs) -> float:
    """The first batch of a dataset just opened, as after a restart: its fingerprint, which a
    state is checked against, is not worked out yet."""
    best = float("inf")
    for _ in range(3):
        wd = quarnel.open_dataset(manifest, seed=SEED)
        start = time.perf_counter()
        next(wd.batches(BATCH, seed=SEED, **kwargs))
        best = min(best, time.perf_counter() - start)
        del wd
    return best


def resume_costs(wd, manifest: pathlib.Path, permutation: str, epoch_s: float) -> list:
    n = len(wd)
    state = wd.batches(BATCH, seed=SEED, permutation=permutation).state_dict()
    fresh = first_batch_time(wd, permutation=permutation)
    rows = []
    for label, position in [("1/4", n // 4), ("1/2", n // 2), ("9/10", n * 9 // 10),
                            ("last batch", (n - 1) // BATCH * BATCH)]:
        at = dict(state, position=position // BATCH * BATCH)
        cost = max(first_batch_time(wd, permutation=permutation, state=at) - fresh, 0.0)
        rows.append((label, at["position"], cost, cost / epoch_s))
    # After a restart the dataset is opened anew (not counted) and checks the state once.
    at = dict(state, position=n // 2 // BATCH * BATCH)
    cost = max(restart_time(manifest, permutation=permutation, state=at) -
               restart_time(manifest, permutation=permutation), 0.0)
    rows.append(("1/2, new", at["position"], cost, cost / epoch_s))
    return rows


def rss_anon() -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024
    return 0


def worker_run(wd, worker, workers, permutation, queue) -> None:
    before = rss_anon()
    peak = before
    windows = 0
    for batch in wd.batches(BATCH, seed=SEED, permutation=permutation,
                            worker=(worker, workers)):
        windows += len(batch)
        peak = max(peak, rss_anon())
    queue.put((worker, peak - before, windows))


def worker_memory(manifest: pathlib.Path, permutation: str) -> dict:
    """RssAnon growth of forked workers over a dataset opened (and inherited) before the fork."""
    wd = quarnel.open_dataset(manifest, seed=SEED)
    context = multiprocessing.get_context("fork")
    result = {}
    for workers in (1, WORKERS):
        queue = context.Queue()
        procs = [context.Process(target=worker_run, args=(wd, w, workers, permutation, queue))
                 for w in range(workers)]
        for p in procs:
            p.start()
        got = [queue.get() for _ in procs]
        for p in procs:
            p.join()
        result[workers] = (sum(g[1] for g in got), sum(g[2] for g in got))
    batch_bytes = BATCH * (wd.seq_length() * wd.n_features() + wd.horizon()) * 4
    result["held"] = WORKERS * HELD_BATCHES * batch_bytes
    return result


def main() -> int:
    small = "--small" in sys.argv[1:]
    with tempfile.TemporaryDirectory() as tmp:
        if small:
            source = pathlib.Path(tmp) / "tickers"
            subprocess.run([sys.executable, str(ROOT / "examples" / "make_sample_data.py"),
                            str(source), "--tickers", "8", "--rows", "3000", "--seed", "7"],
                           check=True, capture_output=True)
            base = pathlib.Path(tmp)
        else:
            source = DATA / "tickers_200x20000"
            base = DATA
        manifest = ensure_built(source, base / "load_200x20000_seq64" if not small else
                                base / "small_seq64", store_rows=False)
        stored = ensure_built(source, base / ("stream_rows_200x20000_seq64" if not small else
                                              "small_rows_seq64"), store_rows=True)
        wd = quarnel.open_dataset(manifest, seed=SEED)
        runs = [latency(wd) for _ in range(2)]
        epoch = min(runs, key=lambda r: r["epoch_s"])
        ratio = max(r["p99"] / r["median"] for r in runs)

        def verdict(ok: bool) -> str:
            return "ok" if ok else "MISSED"

        print(f"{epoch['windows']} windows (seq_length 64, 5 features, horizon 1), batches of "
              f"{BATCH}, one shuffled epoch")
        print(f"  epoch                                {epoch['epoch_s']:.3f} s, "
              f"{epoch['windows'] / epoch['epoch_s'] / 1e6:.2f} M windows/s")
        print(f"  batch latency median / p99           {epoch['median'] * 1e3:.3f} ms / "
              f"{epoch['p99'] * 1e3:.3f} ms")
        print(f"  p99 / median (worse of two epochs)   {ratio:.2f}x  (target <= 3x)  "
              f"{verdict(ratio <= 3)}")
        for permutation in ("keyed", "fisher-yates"):
            # The targets are the default's; Fisher-Yates is measured for reference.
            judged = permutation == "keyed"
            for label, position, cost, share in resume_costs(wd, manifest, permutation,
                                                             epoch["epoch_s"]):
                print(f"  resume {permutation:<12} at {label:<10} (position {position:>8})  "
                      f"{cost * 1e3:8.2f} ms = {share:.4f}x the epoch  " +
                      (f"(target <= 0.01x)  {verdict(share <= 0.01)}" if judged else
                       "(not the default)"))
        for permutation in ("keyed", "fisher-yates"):
            mem = worker_memory(stored, permutation)
            one, one_windows = mem[1]
            many, many_windows = mem[WORKERS]
            assert one_windows == many_windows, (one_windows, many_windows)
            limit = 1.2 * one + mem["held"]
            judged = permutation == "keyed"
            print(f"  {WORKERS} workers, {permutation:<12} RssAnon growth {many / 1e6:8.1f} MB; "
                  f"one worker {one / 1e6:.1f} MB; 1.2x one + held batches {limit / 1e6:.1f} MB"
                  f"  ratio {many / limit:.2f}  " +
                  (verdict(many <= limit) if judged else "(not the default)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
