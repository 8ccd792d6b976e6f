"""A build on a local Dask cluster against the same build in one process, and the merge of shard
manifests as the number of tickers grows.

The build is the standard generated data (200 tickers x 20,000 rows), configured as
bench_build configures it, once with build_dataset(config, 2) and once with the example's
build_on_cluster on a LocalCluster of 2 worker processes of one thread each; they take turns and
each keeps its best round. On one machine the cluster cannot win: the target is that its
overhead stays small, at most 1.5x the local build. Starting the cluster is not counted.

The merge combines synthetic shard manifests (100 tickers per shard, five scalers per ticker)
of 1,000 and 10,000 tickers, with an input directory of as many empty CSV files, and writes
manifest.json; the time per ticker should stay about the same.
"""

import os
import pathlib
import pickle
import shutil
import sys
import time

import quarnel

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
SOURCE = DATA / "tickers_200x20000"
WORK = DATA / "dask_build"
ROUNDS = 3
FEATURES = ["open", "high", "low", "close", "volume"]


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def bench_build() -> None:
    sys.path.insert(0, str(ROOT / "examples"))
    import dask_build
    from distributed import Client, LocalCluster

    out = WORK / "out"
    shutil.rmtree(out, ignore_errors=True)
    config = quarnel.create_config(SOURCE, out, FEATURES, 60, 5, target_column="close",
                                   scaler_kind=quarnel.Standard)
    quarnel.build_dataset(config, 2, False)  # warm the page cache
    started = time.perf_counter()
    with (LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                       dashboard_address=None) as cluster,
          Client(cluster) as client):
        print(f"  cluster start (not counted):           {time.perf_counter() - started:8.3f} s")
        local, dask = float("inf"), float("inf")
        for _ in range(ROUNDS):
            local = min(local, timed(lambda: quarnel.build_dataset(config, 2, False)))
            dask = min(dask, timed(lambda: dask_build.build_on_cluster(client, config)))
    print(f"  build, one process, 2 threads:          {local:8.3f} s")
    print(f"  build, LocalCluster of 2 workers:       {dask:8.3f} s")
    print(f"  cluster / one process: {dask / local:.2f}x (target <= 1.5x)")
    shutil.rmtree(out, ignore_errors=True)


def synthetic_shards(tickers: int, per_shard: int, in_dir: pathlib.Path) -> list:
    """Shard manifests of `tickers` tickers named like files of `in_dir`, which is filled with
    as many empty CSV files."""
    in_dir.mkdir(parents=True, exist_ok=True)
    names = [f"T{i:06d}" for i in range(tickers)]
    for name in names:
        (in_dir / f"{name}.csv").touch()
    stats = quarnel.TickerStats()
    stats.input_rows = stats.processed_rows = 20_000
    stats.windows_created = 19_936
    stats.scaler_kind = quarnel.Standard
    column = quarnel.ColumnStats()
    column.mean, column.std, column.n_samples = 101.5, 12.25, 20_000
    params = quarnel.ScalerParams()
    params.kind, params.stats = quarnel.Standard, column
    scalers = []
    for feature in FEATURES:
        entry = quarnel.FeatureScalerParams()
        entry.feature, entry.params = feature, params
        scalers.append(entry)
    stats.feature_scalers = scalers
    template = pickle.dumps(stats)
    shards = []
    for first in range(0, tickers, per_shard):
        shard = quarnel.ManifestContent()
        shard.seq_length, shard.future_horizon = 60, 5
        shard.feature_columns = FEATURES
        shard.target_column = "close"
        shard.scaler_kind = quarnel.Standard
        shard.input_dir = in_dir
        shard.output_dir = in_dir.parent / "out"
        entries = []
        for name in names[first:first + per_shard]:
            entry = pickle.loads(template)
            entry.ticker = name
            entries.append(entry)
        shard.ticker_stats = entries
        shards.append(shard)
    return shards


def bench_merge() -> None:
    for tickers in (1_000, 10_000):
        base = WORK / f"merge_{tickers}"
        shutil.rmtree(base, ignore_errors=True)
        shards = synthetic_shards(tickers, 100, base / "in")
        (base / "out").mkdir()
        best = min(timed(lambda: quarnel.merge_manifests(shards)) for _ in range(ROUNDS))
        size = (base / "out" / "manifest.json").stat().st_size
        print(f"  merge of {tickers:6d} tickers in {len(shards):3d} shards: {best * 1e3:8.1f} ms "
              f"({best / tickers * 1e6:6.1f} us per ticker, manifest.json {size / 1e6:.1f} MB)")
        shutil.rmtree(base, ignore_errors=True)


def main() -> int:
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("  skipped: dask[distributed] is not installed (pip install -r requirements-dev.txt)")
        return 0
    if not SOURCE.is_dir():
        print(f"  skipped: {SOURCE} is missing (benchmarks/run_all.py makes it)")
        return 0
    bench_build()
    bench_merge()
    return 0


if __name__ == "__main__":
    sys.exit(main())
