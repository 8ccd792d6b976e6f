"""Ctrl-C during a build or a load: the call stops within a fraction of its length, raises
KeyboardInterrupt and leaves no manifest or temporary file behind."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import quarnel

BUILD_CHILD = textwrap.dedent("""
    import sys
    import quarnel
    config = quarnel.create_config(sys.argv[1], sys.argv[2], ["Close"], 4, 2, "Close")
    try:
        quarnel.build_dataset(config, thread_count=2)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", file=sys.stderr)
        sys.exit(3)
    print("BUILD FINISHED", file=sys.stderr)
""")

LOAD_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import quarnel
    manifest = sys.argv[1]
    start = time.perf_counter()
    quarnel.get_dataset(manifest, thread_count=1)
    full = time.perf_counter() - start

    # This thread keeps the interpreter lock until the load releases it, so the helper thread
    # sends SIGINT while the load runs.
    sys.setswitchinterval(1000)
    gate = threading.Lock()
    gate.acquire()
    def interrupt():
        with gate:
            os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt).start()
    gate.release()
    start = time.perf_counter()
    try:
        quarnel.get_dataset(manifest, thread_count=1)
    except KeyboardInterrupt:
        print(full, time.perf_counter() - start)
        sys.exit(0)
    print("LOAD FINISHED", full)
    sys.exit(1)
""")


def write_tickers(in_dir: pathlib.Path, tickers: int, rows: int) -> None:
    """`tickers` copies of one CSV file with `rows` minute bars."""
    t = 1_700_000_000 + 60 * np.arange(rows, dtype=np.int64)
    close = 100.0 + np.cumsum(np.sin(np.arange(rows) * 0.01))
    table = np.column_stack([t, close, close + 1.0, close - 1.0])
    first = in_dir / "T0000.csv"
    np.savetxt(first, table, fmt=["%d", "%.4f", "%.4f", "%.4f"], delimiter=",",
               header="Date,Close,High,Low", comments="")
    text = first.read_bytes()
    for i in range(1, tickers):
        (in_dir / f"T{i:04d}.csv").write_bytes(text)


def test_sigint_stops_a_build_without_touching_the_previous_manifest(tmp_path, in_dir):
    # 1,500 tickers print more than a pipe holds: while the test does not read, the workers
    # block on their progress lines, so the signal surely arrives in the middle of the build.
    # The pipe is drained only after the build had time to see the signal.
    write_tickers(in_dir, 1500, 12)
    out_dir = tmp_path / "out"
    first = quarnel.create_config(str(in_dir), str(out_dir), ["Close"], 3, 1, "Close")
    quarnel.build_dataset(first, verbose=False)
    previous = (out_dir / "manifest.json").read_bytes()
    for window_file in out_dir.glob("*_windows.parquet"):
        window_file.unlink()

    child = subprocess.Popen([sys.executable, "-c", BUILD_CHILD, str(in_dir), str(out_dir)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline().startswith(b"Discovering")
        os.kill(child.pid, signal.SIGINT)
        time.sleep(0.5)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 3, stderr.decode()
    assert b"KeyboardInterrupt" in stderr
    assert b"Dataset Build Summary" not in stdout
    assert (out_dir / "manifest.json").read_bytes() == previous
    assert len(list(out_dir.glob("*_windows.parquet"))) < 1500
    assert [p.name for p in out_dir.iterdir() if ".tmp" in p.name] == []


def test_sigint_stops_a_load_early(tmp_path, in_dir):
    write_tickers(in_dir, 64, 20_000)
    config = quarnel.create_config(str(in_dir), str(tmp_path / "out"), ["Close", "High", "Low"],
                                   32, 4, "Close")
    quarnel.build_dataset(config, verbose=False)
    child = subprocess.run(
        [sys.executable, "-c", LOAD_CHILD, str(tmp_path / "out" / "manifest.json")],
        capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    full, interrupted = map(float, child.stdout.split())
    # The interrupted load stops at the first check of the waiting thread, long before a whole
    # load would end.
    assert interrupted < full / 2, (full, interrupted)


COMMIT_CHILD = textwrap.dedent("""
    import os, signal, sys, threading
    import quarnel
    out = sys.argv[2]
    journal = os.path.join(out, ".quarnel-commit")
    def interrupt_in_the_commit():
        # The journal is there from the commit point until the last file has moved.
        while not os.path.exists(journal):
            pass
        os.kill(os.getpid(), signal.SIGINT)
    config = quarnel.create_config(sys.argv[1], out, ["Close"], 4, 2, "Close")
    watching = []
    def progress(done, total):
        if done == total and not watching:
            watching.append(threading.Thread(target=interrupt_in_the_commit, daemon=True))
            watching[0].start()
    try:
        quarnel.build_dataset(config, thread_count=2, verbose=False, progress=progress)
    except KeyboardInterrupt as e:
        print(e)
        sys.exit(3)
    print("BUILD FINISHED")
""")


def test_sigint_during_the_commit_finishes_it_and_says_so(tmp_path, in_dir):
    # 1,500 tickers: the commit moves 1,501 files, long enough for the watching thread to see
    # its journal and send the signal while the moves go on.
    write_tickers(in_dir, 1500, 12)
    out_dir = tmp_path / "out"
    quarnel.build_dataset(quarnel.create_config(str(in_dir), str(out_dir), ["Close"], 3, 1,
                                                "Close"), verbose=False)
    child = subprocess.run([sys.executable, "-c", COMMIT_CHILD, str(in_dir), str(out_dir)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 3, child.stdout + child.stderr
    assert child.stdout == (
        f"Build interrupted after its commit: the new dataset is in place in {out_dir}\n")
    manifest = quarnel.get_dataset(out_dir / "manifest.json", thread_count=1)
    assert manifest.X.shape[1] == 4
    assert not (out_dir / ".quarnel-commit").exists()
    assert [p.name for p in out_dir.iterdir() if ".tmp" in p.name] == []
