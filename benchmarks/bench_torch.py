"""quarnel.torch on the standard dataset (200 tickers x 20,000 rows, seq_length 64, 5 features,
a target; 3,987,200 windows), from its row store:

- one shuffled epoch of batches of 1,024 through DataLoader(WindowIterable, batch_size=None,
  num_workers=0) against WindowDataset.batches() alone (target: at least 0.9x the windows per
  second), best of alternating runs;
- the same epoch through a DataLoader with 2 forked workers: windows per second, and each
  worker's private memory growth (RssAnon, /proc/PID/status, peak over the epoch against the
  worker's own at its start) against its batch ring, the batches its stream holds at once
  (target: within it);
- beside it, when pytorch-forecasting is importable (a bench-only dependency: see
  benchmarks/requirements-ptf.txt), its TimeSeriesDataSet dataloader over the same rows
  (a pandas DataFrame of the same files), 2 workers, the same window and batch sizes: windows
  per second over its first batches, and quarnel's epoch rate as a ratio of it.

--small runs everything on a small generated dataset, to check that the script works.
"""

from __future__ import annotations

import multiprocessing
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import quarnel

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
PTF_DIR = ROOT / "build" / "bench-ptf"
FEATURES = ["open", "high", "low", "close", "volume"]
SEQ = 64
BATCH = 1024
SEED = 7
# Batches a worker's stream holds at once: the two it prepares ahead and the one in hand.
HELD_BATCHES = 3
PTF_BATCHES = 200

# Each worker's RssAnon when it starts, written by the worker into shared memory.
_START_RSS = multiprocessing.get_context("fork").Array("q", 8)


def rss_anon(pid: int | str = "self") -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def record_start(worker: int) -> None:
    _START_RSS[worker] = rss_anon()


def ensure_built(source: pathlib.Path, output: pathlib.Path) -> pathlib.Path:
    manifest = output / "manifest.json"
    if not manifest.exists():
        config = quarnel.create_config(source, output, FEATURES, SEQ, 1, target_column="close",
                                       store_rows=True)
        quarnel.build_dataset(config, 0, False)
    return manifest


def epoch_alone(wd: quarnel.WindowDataset) -> float:
    start, windows = time.perf_counter(), 0
    for batch in wd.batches(BATCH, seed=SEED):
        windows += len(batch)
    return windows / (time.perf_counter() - start)


def epoch_loader(wd: quarnel.WindowDataset,
                 workers: int) -> tuple[float, list[int], list[int]]:
    """Windows per second of one epoch through a DataLoader, and each worker's peak RssAnon
    growth over its start and over its RssAnon when the first batch arrived."""
    from torch.utils.data import DataLoader

    from quarnel.torch import WindowIterable

    loader = DataLoader(WindowIterable(wd, BATCH, seed=SEED), batch_size=None,
                        num_workers=workers, worker_init_fn=record_start if workers else None)
    peaks = [0] * workers
    first = [0] * workers
    stop = threading.Event()

    def sample(pids: list[int]) -> None:
        while not stop.is_set():
            for i, pid in enumerate(pids):
                try:
                    peaks[i] = max(peaks[i], rss_anon(pid))
                except OSError:
                    pass
            time.sleep(0.005)

    start, windows = time.perf_counter(), 0
    it = iter(loader)
    pids = [w.pid for w in it._workers] if workers else []
    sampler = None
    if workers:
        sampler = threading.Thread(target=sample, args=(pids,))
        sampler.start()
    for batch in it:
        if not windows:
            first = [rss_anon(pid) for pid in pids]
        windows += len(batch["x"])
    elapsed = time.perf_counter() - start
    stop.set()
    if sampler is not None:
        sampler.join()
    return (windows / elapsed, [peaks[i] - _START_RSS[i] for i in range(workers)],
            [peaks[i] - first[i] for i in range(workers)])


PTF_RUN = """
import sys, time, pathlib
import numpy as np, pandas as pd
from pytorch_forecasting import TimeSeriesDataSet
source, seq, batch, n_batches = pathlib.Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
started = time.perf_counter()
frames = []
for path in sorted(source.glob("*.csv")):
    frame = pd.read_csv(path, parse_dates=["Date"])
    frame["ticker"] = path.stem
    frame["time_idx"] = np.arange(len(frame))
    frames.append(frame)
data = pd.concat(frames, ignore_index=True)
cols = ["open", "high", "low", "close", "volume"]
data[cols] = data.groupby("ticker")[cols].ffill().bfill()
ds = TimeSeriesDataSet(data, time_idx="time_idx", target="close", group_ids=["ticker"],
                       max_encoder_length=seq, min_encoder_length=seq, max_prediction_length=1,
                       min_prediction_length=1, time_varying_unknown_reals=cols,
                       static_categoricals=["ticker"])
setup = time.perf_counter() - started
loader = ds.to_dataloader(train=True, batch_size=batch, num_workers=2)
it = iter(loader)
next(it)
start, windows = time.perf_counter(), 0
for _, (x, y) in zip(range(n_batches), it):
    windows += len(y[0])
print(len(ds), setup, windows / (time.perf_counter() - start))
"""


def ptf_rate(source: pathlib.Path, n_batches: int) -> tuple[int, float, float] | None:
    """(windows, set-up seconds, windows per second) of PyTorch Forecasting's dataloader, or
    None when it is not installed under build/bench-ptf."""
    if not (PTF_DIR / ".installed").exists():
        return None
    env = dict(os.environ, PYTHONPATH=str(PTF_DIR))
    done = subprocess.run([sys.executable, "-c", PTF_RUN, str(source), str(SEQ), str(BATCH),
                           str(n_batches)], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stderr[-2000:])
        return None
    windows, setup, rate = done.stdout.split()[-3:]
    return int(windows), float(setup), float(rate)


def main() -> int:
    small = "--small" in sys.argv
    with tempfile.TemporaryDirectory() as tmp:
        if small:
            sys.path.insert(0, str(ROOT / "examples"))
            from make_sample_data import make_sample_data

            source = pathlib.Path(tmp) / "csv"
            make_sample_data(source, tickers=6, rows=3000, seed=SEED)
            manifest = ensure_built(source, pathlib.Path(tmp) / "store")
        else:
            source = DATA / "tickers_200x20000"
            manifest = ensure_built(source, DATA / "torch_store_200x20000")
        wd = quarnel.open_dataset(manifest, seed=SEED)
        batch_bytes = BATCH * (SEQ * len(FEATURES) + 1) * 4
        print(f"{wd}: batches of {BATCH}, one shuffled epoch each run")

        alone, through = [], []
        for _ in range(1 if small else 3):
            alone.append(epoch_alone(wd))
            through.append(epoch_loader(wd, 0)[0])
        ratio = max(through) / max(alone)
        print(f"  batches() alone            {max(alone) / 1e6:6.2f} M windows/s")
        print(f"  DataLoader, 0 workers      {max(through) / 1e6:6.2f} M windows/s = "
              f"{ratio:.2f}x (target 0.9x: {'met' if ratio >= 0.9 else 'MISSED'})")

        rate, growth, steady = epoch_loader(wd, 2)
        ring = HELD_BATCHES * batch_bytes
        worst = max(growth) / ring
        print(f"  DataLoader, 2 workers      {rate / 1e6:6.2f} M windows/s; RssAnon growth per "
              f"worker over its start {', '.join(f'{g / 1e6:.1f}' for g in growth)} MB against "
              f"a ring of {HELD_BATCHES} batches, {ring / 1e6:.1f} MB ({worst:.2f}x; target 1x: "
              f"{'met' if worst <= 1.0 else 'MISSED'}); after the first batch "
              f"{', '.join(f'{g / 1e6:.1f}' for g in steady)} MB "
              f"({max(steady) / ring:.2f}x)")

        ptf = ptf_rate(source, 5 if small else PTF_BATCHES)
        if ptf is None:
            print("  PyTorch Forecasting: not installed (pip install --target build/bench-ptf "
                  "-r benchmarks/requirements-ptf.txt to compare)")
        else:
            windows, setup, ptf_windows = ptf
            print(f"  PyTorch Forecasting TimeSeriesDataSet, 2 workers: {ptf_windows / 1e3:.1f} k "
                  f"windows/s over {PTF_BATCHES} batches ({windows} windows; DataFrame and "
                  f"dataset set-up {setup:.1f} s); quarnel 2 workers = {rate / ptf_windows:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
