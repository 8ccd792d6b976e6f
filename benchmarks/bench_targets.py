"""Several scaled targets against one raw target, and the inverse of the targets' scaling.

The standard dataset (200 tickers x 20,000 rows of OHLCV, seq_length 64, horizon 1) is built
with target_column="close" and with target_columns=["close", "volume"], scale_targets=True
(volume LogStandard); get_dataset of each is timed (best of three; the second Y is twice as wide,
so the load may cost a little more, target: at most 1.1x; in turns). Then Dataset.inverse_targets of the
whole Y is timed against the vectorised NumPy a user would write: per-ticker parameters gathered
by each window's ticker code (target: at least as fast).

Sizes can be lowered for a quick run: QUARNEL_TARGETS_BENCH_TICKERS and
QUARNEL_TARGETS_BENCH_ROWS replace the standard dataset by one generated with those sizes.
"""

import os
import pathlib
import sys
import tempfile
import time

import numpy as np

import quarnel
from sample_data import sample_dir

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
FEATURES = ["open", "high", "low", "close", "volume"]
TARGETS = ["close", "volume"]


def build(source, out, **targets):
    config = quarnel.create_config(source, out, FEATURES, 64, 1,
                                   scaler_kind={"volume": quarnel.ScalerKind.LogStandard},
                                   **targets)
    quarnel.build_dataset(config, 0, False)
    return out / "manifest.json"


def best_loads(manifests, runs=3):
    """The best of `runs` loads of each manifest, the manifests in turns."""
    best = [float("inf")] * len(manifests)
    for _ in range(runs):
        for i, manifest in enumerate(manifests):
            start = time.perf_counter()
            ds = quarnel.get_dataset(manifest, seed=7)
            best[i] = min(best[i], time.perf_counter() - start)
            del ds
    return best


def numpy_inverse(ds, manifest):
    """Each window's targets unscaled by its ticker's parameters, gathered by ticker code."""
    meta = ds.meta_arrays()
    offset = np.empty((len(meta["tickers"]), len(TARGETS)))
    spread = np.empty_like(offset)
    for c, ticker in enumerate(meta["tickers"]):
        for t, name in enumerate(TARGETS):
            scaler = quarnel.get_feature_scaler(manifest, ticker, name)
            lo, hi = scaler.inverse_transform(0.0), scaler.inverse_transform(1.0)
            if name == "volume":
                lo, hi = np.log1p(lo), np.log1p(hi)
            offset[c, t], spread[c, t] = lo, hi - lo
    start = time.perf_counter()
    codes = meta["ticker"]
    out = ds.Y * spread[codes][:, None, :] + offset[codes][:, None, :]
    out[..., 1] = np.expm1(out[..., 1])
    return time.perf_counter() - start, out


def main() -> int:
    with tempfile.TemporaryDirectory(dir=DATA if DATA.exists() else None) as tmp:
        work = pathlib.Path(tmp)
        source = sample_dir(DATA, work, os.environ.get("QUARNEL_TARGETS_BENCH_TICKERS"),
                            os.environ.get("QUARNEL_TARGETS_BENCH_ROWS"))
        one = build(source, work / "one", target_column="close")
        two = build(source, work / "two", target_columns=TARGETS, scale_targets=True)
        t_one, t_two = best_loads([one, two])
        ratio = t_two / t_one
        print(f"get_dataset: one raw target {t_one:.3f} s, two scaled targets {t_two:.3f} s, "
              f"ratio {ratio:.2f} (target <= 1.10: {'ok' if ratio <= 1.10 else 'MISSED'})")

        ds = quarnel.get_dataset(two, seed=7)
        ours = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            back = ds.inverse_targets(ds.Y)
            ours = min(ours, time.perf_counter() - start)
        theirs, expected = min((numpy_inverse(ds, two) for _ in range(3)), key=lambda r: r[0])
        assert np.allclose(back, expected, rtol=1e-9, equal_nan=True), "the two inverses disagree"
        ratio = ours / theirs
        print(f"inverse_targets of Y {ds.Y.shape}: {ours:.3f} s, vectorised NumPy by ticker "
              f"code {theirs:.3f} s, ratio {ratio:.2f} (target <= 1.00: "
              f"{'ok' if ratio <= 1.0 else 'MISSED'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
