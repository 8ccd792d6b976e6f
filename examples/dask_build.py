"""Build one dataset on a Dask cluster: ticker shards on the workers, one manifest at the end.

    python examples/dask_build.py INPUT_DIR OUTPUT_DIR [--features open close] [--target close]
        [--seq-length 32] [--horizon 4] [--scheduler tcp://HOST:8786] [--shards N]

Without --scheduler the script starts a LocalCluster of 2 worker processes on this machine. With
one, every worker must see INPUT_DIR and OUTPUT_DIR under the same paths (a shared file system)
and have quarnel installed; this process needs them too, for the merge and the load.

The recipe: plan shards of about equal CSV bytes, build each shard on a worker with
build_dataset(..., tickers=shard, write_manifest=False) (window files only), merge the shard
manifests into manifest.json with merge_manifests, then load the dataset as usual. Dask does the
scheduling; quarnel itself never imports it.
"""

from __future__ import annotations

import argparse
import os
import pathlib

import quarnel

WHITESPACE = b" \t\n\v\f\r"


def ticker_name(path: pathlib.Path) -> str:
    """The ticker of a CSV file as a build names it: the stem without whitespace, upper-cased."""
    stem = os.fsencode(path.stem)
    return os.fsdecode(bytes(b for b in stem if b not in WHITESPACE).upper())


def plan_shards(input_dir: pathlib.Path, shard_count: int) -> list[list[str]]:
    """Tickers of the input directory in `shard_count` shards of about equal CSV bytes.

    Largest files first, each to the shard with the fewest bytes so far; no shard is empty.
    """
    sizes: dict[str, int] = {}
    for entry in os.scandir(input_dir):
        path = pathlib.Path(entry.path)
        if entry.is_file() and path.suffix == ".csv" and ticker_name(path):
            sizes[ticker_name(path)] = entry.stat().st_size
    shards: list[list[str]] = [[] for _ in range(min(shard_count, len(sizes)))]
    loads = [0] * len(shards)
    for ticker, size in sorted(sizes.items(), key=lambda item: (-item[1], item[0])):
        lightest = loads.index(min(loads))
        shards[lightest].append(ticker)
        loads[lightest] += size
    return shards


def build_shard(config: quarnel.DatasetConfig, tickers: list[str]) -> quarnel.ManifestContent:
    """Runs on a worker: builds the window files of `tickers` and returns their manifest.

    One build thread per task: Dask runs as many tasks at once as the worker has threads.
    """
    return quarnel.build_dataset(config, thread_count=1, verbose=False, tickers=tickers,
                                 write_manifest=False)


def build_on_cluster(client, config: quarnel.DatasetConfig,
                     shard_count: int | None = None) -> quarnel.ManifestContent:
    """Builds `config`'s dataset on the cluster of `client` and writes its manifest.json.

    By default two shards per worker thread, so that a worker that finishes early takes more.
    """
    if shard_count is None:
        shard_count = 2 * sum(client.nthreads().values())
    shards = plan_shards(pathlib.Path(config.input_dir), shard_count)
    # pure=False: a shard is built again when asked again, never taken from a cache.
    futures = client.map(build_shard, [config] * len(shards), shards, pure=False)
    manifests = client.gather(futures)
    return quarnel.merge_manifests(manifests)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input_dir", type=pathlib.Path)
    parser.add_argument("output_dir", type=pathlib.Path)
    parser.add_argument("--features", nargs="+", default=["open", "close"])
    parser.add_argument("--target", default="close")
    parser.add_argument("--seq-length", type=int, default=32)
    parser.add_argument("--horizon", type=int, default=4)
    parser.add_argument("--scheduler", help="address of a running scheduler")
    parser.add_argument("--shards", type=int, help="default: two per worker thread")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    # Absolute paths: the workers do not share this process's working directory.
    config = quarnel.create_config(args.input_dir.resolve(), args.output_dir.resolve(),
                                   args.features, args.seq_length, args.horizon,
                                   target_column=args.target)
    if args.scheduler:
        with Client(args.scheduler) as client:
            manifest = build_on_cluster(client, config, args.shards)
    else:
        with (LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address=None) as cluster,
              Client(cluster) as client):
            manifest = build_on_cluster(client, config, args.shards)
    print(f"{manifest.total_tickers} tickers, {manifest.total_windows} windows, "
          f"manifest: {args.output_dir / 'manifest.json'}")

    dataset = quarnel.get_dataset(args.output_dir / "manifest.json", seed=0)
    print(f"loaded X {dataset.X.shape}, Y {dataset.Y.shape}")


if __name__ == "__main__":
    main()
