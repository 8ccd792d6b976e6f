"""Builds with a scaler kind per column against builds with one kind for every column.

The standard dataset (200 tickers x 20,000 rows of OHLCV, seq_length 64, target close) is built
with scaler_kind=Standard and with {"volume": LogStandard, "close": Robust, "open": MinMax}:
fitting the columns in one group per kind should cost the mapped build at most 1.1x the
plain build's time (best of three each, in turns). A load of each is timed beside it (the loads
scale every column by its own kind either way; target: at most 1.1x as well).

Sizes can be lowered for a quick run: QUARNEL_KINDS_BENCH_TICKERS and QUARNEL_KINDS_BENCH_ROWS
replace the standard dataset by one generated with those sizes.
"""

import os
import pathlib
import sys
import tempfile
import time

import quarnel
from sample_data import sample_dir

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
FEATURES = ["open", "high", "low", "close", "volume"]
TICKERS = os.environ.get("QUARNEL_KINDS_BENCH_TICKERS")
ROWS = os.environ.get("QUARNEL_KINDS_BENCH_ROWS")
KINDS = {"volume": quarnel.ScalerKind.LogStandard, "close": quarnel.ScalerKind.Robust,
         "open": quarnel.ScalerKind.MinMax}


def source_dir(work: pathlib.Path) -> pathlib.Path:
    """The standard dataset, or one of the sizes the environment asks for."""
    return sample_dir(DATA, work, TICKERS, ROWS)


def timed_build(source: pathlib.Path, out: pathlib.Path, kinds) -> float:
    config = quarnel.create_config(source, out, FEATURES, 64, 1, target_column="close",
                                   scaler_kind=kinds)
    start = time.perf_counter()
    quarnel.build_dataset(config, 0, False)
    return time.perf_counter() - start


def timed_load(manifest: pathlib.Path) -> float:
    start = time.perf_counter()
    ds = quarnel.get_dataset(manifest, seed=7)
    elapsed = time.perf_counter() - start
    del ds
    return elapsed


def main() -> int:
    with tempfile.TemporaryDirectory(dir=DATA if DATA.exists() else None) as tmp:
        work = pathlib.Path(tmp)
        source = source_dir(work)
        builds = {"one kind": float("inf"), "per column": float("inf")}
        loads = dict(builds)
        for _ in range(3):
            for name, kinds in (("one kind", quarnel.ScalerKind.Standard),
                                ("per column", KINDS)):
                out = work / name.replace(" ", "_")
                builds[name] = min(builds[name], timed_build(source, out, kinds))
                loads[name] = min(loads[name], timed_load(out / "manifest.json"))
        for what, times in (("build", builds), ("get_dataset", loads)):
            ratio = times["per column"] / times["one kind"]
            print(f"{what}: one kind {times['one kind']:.3f} s, per column "
                  f"{times['per column']:.3f} s, ratio {ratio:.2f} (target <= 1.10: "
                  f"{'ok' if ratio <= 1.10 else 'MISSED'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
