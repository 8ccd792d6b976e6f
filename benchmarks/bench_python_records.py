"""The Python surface on about two million windows: the one conversion of Dataset.meta, a read of
the kept list, meta_arrays(), and inverting ten million float32 values against the same formula
in NumPy.

The dataset is the first 100 tickers of the standard generated data (20,000 rows each), built
with one feature, 64 rows per window and a horizon of 1: 1,993,600 windows. It is built once
under build/bench-data/python_records.
"""

import os
import pathlib
import statistics
import sys
import time

import numpy as np

import quarnel

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
SOURCE = DATA / "tickers_200x20000"
WORK = DATA / "python_records"
TICKERS = 100
REPEATS = 5


def ensure_dataset() -> pathlib.Path:
    manifest = WORK / "out" / "manifest.json"
    if (WORK / ".complete").exists():
        return manifest
    in_dir = WORK / "in"
    in_dir.mkdir(parents=True, exist_ok=True)
    for csv in sorted(SOURCE.glob("*.csv"))[:TICKERS]:
        link = in_dir / csv.name
        if not link.exists():
            link.symlink_to(csv)
    config = quarnel.create_config(in_dir, WORK / "out", ["close"], 64, 1,
                                   target_column="close")
    quarnel.build_dataset(config, 0, False)
    (WORK / ".complete").touch()
    return manifest


def best(label: str, runs: list[float], unit: str = "s") -> None:
    scale = 1e6 if unit == "us" else 1.0
    print(f"  {label:<52} best {min(runs) * scale:9.3f} {unit}   "
          f"median {statistics.median(runs) * scale:9.3f} {unit}")


def bench_meta(manifest: pathlib.Path) -> None:
    convert, reread, arrays = [], [], []
    for _ in range(REPEATS):
        # A fresh load each round, so that the first read of meta converts.
        ds = quarnel.get_dataset(manifest, thread_count=0, seed=1)
        n = ds.n_windows()
        start = time.perf_counter()
        meta = ds.meta
        convert.append(time.perf_counter() - start)
        assert len(meta) == n
        start = time.perf_counter()
        for i in range(0, n, n // 1000):
            ds.meta[i]
        reread.append((time.perf_counter() - start) / len(range(0, n, n // 1000)))
        start = time.perf_counter()
        cols = ds.meta_arrays()
        arrays.append(time.perf_counter() - start)
        assert cols["ticker"].shape == (n,)
        del ds, meta, cols
    print(f"{n} windows:")
    best("ds.meta, first read (the one conversion)", convert)
    best("ds.meta[i], each later read", reread, "us")
    best("ds.meta_arrays()", arrays)


def inverse_numpy(values: np.ndarray, offset: float, divisor: float) -> np.ndarray:
    """The Standard inverse as the library defines it: non-finite values pass unchanged, the
    rest computed in double and rounded to float32 once."""
    wide = values.astype(np.float64)
    return np.where(np.isfinite(wide), wide * divisor + offset, wide).astype(np.float32)


def bench_inverse() -> None:
    fsp = quarnel.FeatureScalerParams()
    fsp.feature = "close"
    fsp.params.kind = quarnel.ScalerKind.Standard
    fsp.params.stats.mean, fsp.params.stats.std = 101.25, 3.5
    t = quarnel.TickerStats()
    t.ticker = "AAA"
    t.feature_scalers = [fsp]
    m = quarnel.ManifestContent()
    m.ticker_stats = [t]
    m.build_ticker_index()
    scaler = quarnel.get_feature_scaler(m, "AAA", "close")
    rng = np.random.default_rng(3)
    values = rng.standard_normal(10_000_000).astype(np.float32)
    values[::1000] = np.nan
    want = inverse_numpy(values, 101.25, 3.5)
    got = scaler.inverse_transform(values)
    np.testing.assert_array_equal(got, want)
    library, numpy_runs = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        scaler.inverse_transform(values)
        library.append(time.perf_counter() - start)
        start = time.perf_counter()
        inverse_numpy(values, 101.25, 3.5)
        numpy_runs.append(time.perf_counter() - start)
    print("10,000,000 float32 values, Standard inverse:")
    best("FittedScaler.inverse_transform (one core)", library)
    best("the same formula in NumPy", numpy_runs)
    print(f"  NumPy / library: {min(numpy_runs) / min(library):.1f}x")


def main() -> int:
    if not SOURCE.exists():
        print(f"no standard data at {SOURCE}; run benchmarks/run_all.py")
        return 1
    bench_meta(ensure_dataset())
    bench_inverse()
    return 0


if __name__ == "__main__":
    sys.exit(main())
