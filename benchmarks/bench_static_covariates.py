"""Batches with static covariates against batches without, on the standard dataset (200 tickers x
20,000 rows of OHLCV, seq_length 64, horizon 1).

One dataset is built with a static table (a numeric column and two text columns per ticker) and
one without. Each is opened in a process of its own and one shuffled epoch of batches of 1,024 is
drawn: the epoch's batch throughput (windows per second) and the process's peak resident size
are compared. Every batch of the first carries its windows' static rows, gathered by ticker code
from a table of one row per ticker (target: throughput at least 0.95x, peak memory at most 1.05x
of the dataset without).

Sizes can be lowered for a quick run: QUARNEL_STATIC_BENCH_TICKERS and QUARNEL_STATIC_BENCH_ROWS
replace the standard dataset by one generated with those sizes.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import quarnel
from sample_data import sample_dir

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
FEATURES = ["open", "high", "low", "close", "volume"]
BATCH = 1024

# Each epoch runs in a process of its own, so that its peak resident size is its own.
CHILD = textwrap.dedent("""
    import json, resource, sys, time
    import quarnel

    manifest, batch = sys.argv[1], int(sys.argv[2])
    wd = quarnel.open_dataset(manifest, seed=7)
    start = time.perf_counter()
    windows = 0
    static_rows = 0
    for b in wd.batches(batch, seed=1):
        windows += len(b)
        if b.static is not None:
            static_rows += len(b.static.codes)
    elapsed = time.perf_counter() - start
    print(json.dumps({"windows": windows, "static_rows": static_rows, "epoch_s": elapsed,
                      "peak_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
""")


def static_table(source: pathlib.Path) -> dict:
    tickers = sorted(p.name.split(".")[0].upper() for p in source.glob("*.csv*"))
    sectors = ["Energy", "Tech", "Health", "Banks", "Utilities"]
    return {t: {"listing_size": float(i % 17) * 1.5, "sector": sectors[i % len(sectors)],
                "exchange": "X" + str(i % 3)} for i, t in enumerate(tickers)}


def epoch(manifest: pathlib.Path) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, str(manifest), str(BATCH)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        source = sample_dir(DATA, work, os.environ.get("QUARNEL_STATIC_BENCH_TICKERS"),
                            os.environ.get("QUARNEL_STATIC_BENCH_ROWS"))
        manifests = {}
        for name, static in (("plain", None), ("static", static_table(source))):
            config = quarnel.create_config(source, work / name, FEATURES, 64, 1,
                                           target_column="close")
            quarnel.build_dataset(config, 0, False, static=static)
            manifests[name] = work / name / "manifest.json"
        # In turns, best of two, so that neither pays for the other's cold files.
        best: dict[str, dict] = {}
        for _ in range(2):
            for name, manifest in manifests.items():
                run = epoch(manifest)
                if name not in best or run["epoch_s"] < best[name]["epoch_s"]:
                    best[name] = run
        plain, static = best["plain"], best["static"]
        assert static["static_rows"] == static["windows"] == plain["windows"]
        rate = {name: run["windows"] / run["epoch_s"] for name, run in best.items()}
        print(f"windows per epoch:            {plain['windows']:,}")
        print(f"batch throughput without:     {rate['plain']:,.0f} windows/s")
        print(f"batch throughput with static: {rate['static']:,.0f} windows/s "
              f"({rate['static'] / rate['plain']:.2f}x; target >= 0.95x)")
        print(f"peak memory without:          {plain['peak_bytes'] / 2**20:,.1f} MiB")
        print(f"peak memory with static:      {static['peak_bytes'] / 2**20:,.1f} MiB "
              f"({static['peak_bytes'] / plain['peak_bytes']:.2f}x; target <= 1.05x)")


if __name__ == "__main__":
    main()
