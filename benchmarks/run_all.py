"""Runs every benchmark: the C++ executables of a build directory, then the Python ones.

The standard generated dataset (200 tickers x 20,000 rows of OHLCV) is made once under
build/bench-data and handed to every benchmark through QUARNEL_BENCH_DATA; QUARNEL_PYTHON
names the interpreter, for C++ benchmarks that need to generate other data.
"""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "build" / "bench-data"
STANDARD = DATA / "tickers_200x20000"


def ensure_standard_dataset() -> None:
    if (STANDARD / ".complete").exists():
        return
    subprocess.run([sys.executable, str(ROOT / "examples" / "make_sample_data.py"), str(STANDARD),
                    "--tickers", "200", "--rows", "20000", "--seed", "7"], check=True)
    (STANDARD / ".complete").touch()


def main() -> int:
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bench").resolve()
    ensure_standard_dataset()
    env = dict(os.environ, QUARNEL_BENCH_DATA=str(DATA), QUARNEL_PYTHON=sys.executable)
    failed = False
    for exe in sorted(build_dir.glob("bench_*")):
        if exe.is_file() and exe.stat().st_mode & 0o111:
            print(f"==> {exe.name}", flush=True)
            failed |= subprocess.run([str(exe)], env=env).returncode != 0
    for script in sorted((ROOT / "benchmarks").glob("bench_*.py")):
        print(f"==> {script.name}", flush=True)
        failed |= subprocess.run([sys.executable, str(script)], env=env).returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
