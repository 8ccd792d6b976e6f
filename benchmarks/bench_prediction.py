"""The prediction set (each ticker's newest window, scaled) against what it replaces:

(a) get_prediction_windows from the CSV files against a hand-written pandas equivalent (each
    CSV file read, the last seq_length rows taken and scaled with the ticker's fitted scalers)
    (target: faster);
(b) get_prediction_windows from a row store against (a) from the CSV files;
(c) get_dataset of the same dataset, for scale: every window, where the prediction set needs one
    per ticker.

The standard dataset (200 tickers x 20,000 rows, seq_length 64, 5 features, a target).
QUARNEL_PREDICT_BENCH_TICKERS and QUARNEL_PREDICT_BENCH_ROWS replace it by one generated with
those sizes, for a quick run.
"""

import os
import pathlib
import tempfile
import time

import numpy as np
import pandas as pd

import quarnel
from sample_data import sample_dir

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
FEATURES = ["open", "high", "low", "close", "volume"]
SEQ = 64


def best_of(runs, f):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def by_hand(source, manifest):
    """The prediction set the way a user writes it without the library."""
    windows = []
    for stats in manifest.ticker_stats:
        frame = pd.read_csv(source / f"{stats.ticker}.csv", parse_dates=["Date"])
        frame = frame.sort_values("Date", kind="stable").tail(SEQ)
        if len(frame) < SEQ:
            continue
        columns = []
        for feature in FEATURES:
            scaler = quarnel.get_feature_scaler(manifest, stats.ticker, feature)
            columns.append(scaler.transform(frame[feature].to_numpy(np.float64)))
        windows.append(np.stack(columns, axis=1).astype(np.float32))
    return np.stack(windows)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        source = sample_dir(DATA, work, os.environ.get("QUARNEL_PREDICT_BENCH_TICKERS"),
                            os.environ.get("QUARNEL_PREDICT_BENCH_ROWS"))
        manifests = {}
        for store in (False, True):
            config = quarnel.create_config(source, work / f"out-{store}", FEATURES, SEQ, 1,
                                           target_column="close", store_rows=store)
            manifests[store] = quarnel.build_dataset(config, 0, False)
        csv_manifest, store_manifest = manifests[False], manifests[True]
        predicted = quarnel.get_prediction_windows(csv_manifest)
        assert np.allclose(predicted.X, by_hand(source, csv_manifest), rtol=1e-6, atol=1e-6,
                           equal_nan=True)

        csv = best_of(3, lambda: quarnel.get_prediction_windows(csv_manifest))
        hand = best_of(3, lambda: by_hand(source, csv_manifest))
        stored = best_of(3, lambda: quarnel.get_prediction_windows(store_manifest))
        load = best_of(1, lambda: quarnel.get_dataset(csv_manifest, seed=7))
        print(f"prediction set of {len(predicted)} tickers, X {predicted.X.shape}")
        print(f"(a) get_prediction_windows from the CSV files  {csv:.3f} s")
        print(f"    by hand with pandas                        {hand:.3f} s")
        print(f"    library / by hand                          {csv / hand:.2f}x  (target < 1)  "
              f"{'ok' if csv < hand else 'MISSED'}")
        print(f"(b) get_prediction_windows from the row store  {stored:.3f} s  "
              f"({stored / csv:.3f}x of the CSV files)")
        print(f"(c) get_dataset (every window)                 {load:.3f} s")


if __name__ == "__main__":
    main()
