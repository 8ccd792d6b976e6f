"""Runs every benchmark: the C++ executables of a build directory, then the Python ones."""

import pathlib
import subprocess
import sys


def main() -> int:
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/bench")
    here = pathlib.Path(__file__).resolve().parent
    failed = 0
    for exe in sorted(build_dir.glob("bench_*")):
        if exe.is_file() and exe.stat().st_mode & 0o111:
            print(f"==> {exe.name}", flush=True)
            failed |= subprocess.run([str(exe)]).returncode != 0
    for script in sorted(here.glob("bench_*.py")):
        print(f"==> {script.name}", flush=True)
        failed |= subprocess.run([sys.executable, str(script)]).returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
