"""Peak memory of a build and a load of one very wide CSV file (2 rows x many columns).

The build and the load run in a child process; its peak resident set (ru_maxrss) is printed as
a multiple of the file's size, with the wall time of each step. A wide file must cost memory in
proportion to its data, not a fixed block per column.

    python benchmarks/bench_wide_file.py [COLUMNS]     (default 1000000)
"""

import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile

CHILD = r"""
import json, sys, time
import quarnel
input_dir, output_dir = sys.argv[1], sys.argv[2]
config = quarnel.create_config(input_dir, output_dir, ["c0"], 1, 1, target_column="c1")
start = time.perf_counter()
quarnel.build_dataset(config, thread_count=1, verbose=False)
built = time.perf_counter()
dataset = quarnel.get_dataset(output_dir + "/manifest.json", thread_count=1)
loaded = time.perf_counter()
print(json.dumps({"build_s": built - start, "load_s": loaded - built,
                  "windows": int(dataset.X.shape[0])}))
"""


def write_wide_csv(path: pathlib.Path, columns: int) -> None:
    names = ",".join(f"c{i}" for i in range(columns))
    rows = [",".join(f"{(r * 7 + i) % 1000}.25" for i in range(columns)) for r in range(2)]
    path.write_text(f"Date,{names}\n1700000000,{rows[0]}\n1700086400,{rows[1]}\n")


def main() -> int:
    columns = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory() as tmp:
        input_dir = pathlib.Path(tmp) / "in"
        input_dir.mkdir()
        csv = input_dir / "WIDE.csv"
        write_wide_csv(csv, columns)
        size = csv.stat().st_size
        # The child's own peak: this process is the only other one counted in RUSAGE_CHILDREN,
        # and it never runs anything else, so the maximum is the child's.
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        result = subprocess.run([sys.executable, "-c", CHILD, str(input_dir), str(pathlib.Path(tmp) / "out")],
                                capture_output=True, text=True)
        if result.returncode != 0:
            print(result.stderr, file=sys.stderr)
            return 1
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        if peak_kib <= before:
            print("peak RSS not measurable", file=sys.stderr)
            return 1
        times = json.loads(result.stdout.strip().splitlines()[-1])
    peak = peak_kib * 1024
    print(f"wide file 2 rows x {columns} columns ({size / 1e6:.1f} MB): "
          f"build {times['build_s']:.2f} s, load {times['load_s']:.2f} s, "
          f"peak RSS {peak / 1e6:.0f} MB = {peak / size:.1f}x the file "
          f"(target <= 20x)  {'ok' if peak <= 20 * size else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
