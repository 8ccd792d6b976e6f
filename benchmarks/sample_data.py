"""The generated input of the Python benchmarks: the standard dataset (200 tickers x 20,000 rows
of OHLCV, made once under the bench-data directory) or a set of other sizes made for one run."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def sample_dir(data: pathlib.Path, work: pathlib.Path, tickers: str | None,
               rows: str | None) -> pathlib.Path:
    """The standard dataset under `data` when neither size is given, else a set of those sizes
    (the other one standard) made in `work`."""
    if tickers is None and rows is None:
        standard = data / "tickers_200x20000"
        if not (standard / ".complete").exists():
            make(standard, "200", "20000")
            (standard / ".complete").touch()
        return standard
    out = work / "csv"
    make(out, tickers or "200", rows or "20000")
    return out


def make(out: pathlib.Path, tickers: str, rows: str) -> None:
    subprocess.run([sys.executable, str(ROOT / "examples" / "make_sample_data.py"), str(out),
                    "--tickers", tickers, "--rows", rows, "--seed", "7"], check=True)
