"""A build from a pyarrow Table in memory against the CSV build of the same rows.

The rows are the standard generated data (200 tickers x 20,000 rows of OHLCV), configured as
bench_build configures it. The CSV files are read once into one long pyarrow Table with a ticker
column (not counted); then the CSV build (build_dataset(config)) and the table build
(build_dataset(config, source=table, ticker_column="ticker")) take turns and each keeps its
best round. Both write the same window files; the table build skips reading and parsing the
text, and the target is that it is at least 3x faster.

QUARNEL_BENCH_TABLE_SIZE=TICKERSxROWS (e.g. 20x2000) generates a smaller set of its own instead,
for a quick check of the script.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import resource
import time
import warnings

import quarnel

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = pathlib.Path(os.environ.get("QUARNEL_BENCH_DATA", ROOT / "build" / "bench-data"))
WORK = DATA / "table_build"
ROUNDS = 3
FEATURES = ["open", "high", "low", "close", "volume"]


def source_dir() -> pathlib.Path:
    size = os.environ.get("QUARNEL_BENCH_TABLE_SIZE")
    if not size:
        return DATA / "tickers_200x20000"
    tickers, rows = size.split("x")
    out = WORK / f"tickers_{size}"
    if not (out / ".complete").exists():
        subprocess.run([sys.executable, str(ROOT / "examples" / "make_sample_data.py"), str(out),
                        "--tickers", tickers, "--rows", rows, "--seed", "7"], check=True)
        (out / ".complete").touch()
    return out


def long_table(directory: pathlib.Path):
    import pyarrow as pa
    import pyarrow.csv as pacsv

    tables = []
    for path in sorted(directory.glob("*.csv")):
        table = pacsv.read_csv(path)
        tables.append(table.append_column("ticker", pa.array([path.stem] * table.num_rows)))
    return pa.concat_tables(tables)


CPU = {}


def timed(call, name: str) -> float:
    """The wall time of call(); the least CPU time (user + system, every thread) of the calls
    under `name` goes into CPU."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    call()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    CPU[name] = min(CPU.get(name, float("inf")), cpu)
    return wall


def main() -> int:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        print("  pyarrow is not installed: skipped")
        return 0
    source = source_dir()
    table = long_table(source)
    print(f"  rows: {table.num_rows:,} of {len(set(table.column('ticker').to_pylist()))} tickers; "
          f"date column {table.schema.field('Date').type}")
    csv_config = quarnel.create_config(source, WORK / "csv", FEATURES, 60, 5,
                                       target_column="close", scaler_kind=quarnel.Standard)
    stored_config = quarnel.create_config(source, WORK / "stored", FEATURES, 60, 5,
                                          target_column="close", scaler_kind=quarnel.Standard,
                                          store_rows=True)
    table_config = quarnel.create_config(None, WORK / "table", FEATURES, 60, 5,
                                         target_column="close", scaler_kind=quarnel.Standard)
    with warnings.catch_warnings():
        # The marker file of the generated set is not a ticker file.
        warnings.simplefilter("ignore", RuntimeWarning)
        quarnel.build_dataset(csv_config, 2, False)  # warm the page cache
        csv_time, stored_time, table_time = float("inf"), float("inf"), float("inf")
        for _ in range(ROUNDS):
            csv_time = min(csv_time, timed(lambda: quarnel.build_dataset(csv_config, 2, False), "csv"))
            stored_time = min(stored_time,
                              timed(lambda: quarnel.build_dataset(stored_config, 2, False), "stored"))
            table_time = min(table_time, timed(lambda: quarnel.build_dataset(
                table_config, 2, False, source=table, ticker_column="ticker"), "table"))
    # The table build writes the window files of the CSV build and the row store of the CSV
    # build with store_rows.
    same = all((WORK / "csv" / f.name).read_bytes() == f.read_bytes()
               for f in (WORK / "table").glob("*_windows.parquet"))
    same = same and all((WORK / "stored" / f.name).read_bytes() == f.read_bytes()
                        for f in (WORK / "table").glob("*.npy"))
    store_mb = sum(f.stat().st_size for f in (WORK / "table").glob("*.npy")) / 1e6
    print(f"  build from CSV files, 2 threads:                    {csv_time:8.3f} s")
    print(f"  build from CSV files with the row store, 2 threads: {stored_time:8.3f} s")
    print(f"  build from a pyarrow Table (writes the row store of {store_mb:.0f} MB), 2 threads: "
          f"{table_time:8.3f} s")
    print(f"  CSV / table: {csv_time / table_time:.2f}x (target >= 3x); CSV with the store / "
          f"table: {stored_time / table_time:.2f}x; files {'identical' if same else 'DIFFER'}")
    print(f"  CPU time (user + system): CSV {CPU['csv']:.3f} s, CSV with the store "
          f"{CPU['stored']:.3f} s, table {CPU['table']:.3f} s; CSV / table "
          f"{CPU['csv'] / CPU['table']:.2f}x. Wall time beyond it is the file-system sync of the "
          f"files written, {store_mb:.0f} MB more with the store")
    for name in ["csv", "stored", "table"]:
        shutil.rmtree(WORK / name, ignore_errors=True)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
