import fcntl
import json
import os
import pathlib
import random
import subprocess
import sys
import textwrap
import time

import pytest

import quarnel


def write_csv(path: pathlib.Path, rows: int) -> None:
    lines = ["Date,Close"] + [f"{1_700_000_000 + 60 * r},{r + 1}" for r in range(rows)]
    path.write_text("\n".join(lines) + "\n")


def run_python(code: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, check=False)


def test_a_build_in_another_process_holds_the_output_directory(in_dir, tmp_path, capfd):
    write_csv(in_dir / "aaa.csv", 30)
    out = tmp_path / "out"
    config = quarnel.create_config(in_dir, out, ["Close"], 3, 1)
    quarnel.build_dataset(config)
    lock_file = out / ".quarnel.lock"
    assert lock_file.exists() and lock_file.stat().st_size == 0

    # Another process holds the directory: the build here fails at once and writes nothing.
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import fcntl, sys
            f = open({str(lock_file)!r}, "a")
            fcntl.flock(f, fcntl.LOCK_EX)
            print("held", flush=True)
            sys.stdin.read()
        """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        before = (out / "manifest.json").read_bytes()
        with pytest.raises(RuntimeError) as excinfo:
            quarnel.build_dataset(config)
        assert str(excinfo.value) == f"Output directory is in use by another build: {out}"
        assert (out / "manifest.json").read_bytes() == before
    finally:
        holder.communicate("", timeout=30)
    capfd.readouterr()

    # Once that process is gone the directory is free again; this process's own build let go
    # of it when it returned.
    quarnel.build_dataset(config)
    with open(lock_file) as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


def test_two_builds_at_once_into_one_directory(in_dir, tmp_path):
    for name in ("aaa", "bbb", "ccc"):
        write_csv(in_dir / f"{name}.csv", 200_000)
    out = tmp_path / "out"
    code = f"""
        import quarnel
        config = quarnel.create_config({str(in_dir)!r}, {str(out)!r}, ["Close"], 8, 1)
        try:
            quarnel.build_dataset(config, 1)
            print("built")
        except RuntimeError as e:
            print(e)
    """
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                              stdout=subprocess.PIPE, text=True) for _ in range(2)]
    results = [p.communicate(timeout=120)[0].splitlines()[-1] for p in procs]
    # Either both ran one after the other, or one found the directory in use; never a mix.
    assert "built" in results
    for r in results:
        assert r in ("built", f"Output directory is in use by another build: {out}")
    assert quarnel.get_dataset(str(out / "manifest.json")).n_windows() == 3 * (200_000 - 8)
    assert not list(out.glob("*.tmp"))


@pytest.mark.parametrize("victim", ["AAA_windows.parquet", "manifest.json"])
def test_a_fifo_in_the_dataset_fails_the_load_instead_of_hanging(in_dir, tmp_path, capfd, victim):
    write_csv(in_dir / "aaa.csv", 30)
    out = tmp_path / "out"
    quarnel.build_dataset(quarnel.create_config(in_dir, out, ["Close"], 3, 1))
    capfd.readouterr()
    (out / victim).unlink()
    os.mkfifo(out / victim)
    # In a child process with a time limit: a reader that blocks on the FIFO would hang here.
    result = run_python(f"""
        import quarnel
        try:
            quarnel.get_dataset({str(out / "manifest.json")!r})
        except RuntimeError as e:
            print(e)
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith(f"is not a regular file: {out / victim}")


def test_a_csv_changed_after_the_build_fails_the_load(in_dir, tmp_path):
    write_csv(in_dir / "aaa.csv", 30)
    manifest = quarnel.build_dataset(
        quarnel.create_config(in_dir, tmp_path / "out", ["Close"], 3, 1, "Close"), verbose=False)
    stats = manifest.ticker_stats[0]
    assert stats.csv_size == (in_dir / "aaa.csv").stat().st_size
    assert stats.csv_mtime_ns == (in_dir / "aaa.csv").stat().st_mtime_ns
    quarnel.get_dataset(manifest)

    with open(in_dir / "aaa.csv", "a") as f:
        f.write("1700009999,99\n")
    with pytest.raises(RuntimeError, match="CSV file for ticker AAA changed since the dataset "
                                           "was built .*; rebuild the dataset"):
        quarnel.get_dataset(tmp_path / "out" / "manifest.json")
    # A manifest from before these fields were recorded loads without the check.
    stats.csv_size = None
    stats.csv_mtime_ns = None
    stats.csv_checksum = None
    assert quarnel.get_dataset(manifest).n_windows() > 0


def swap_header_columns(text: str) -> str:
    header, rest = text.split("\n", 1)
    return header.replace("Open,Close", "Close,Open") + "\n" + rest


def rewrite_one_digit(text: str) -> str:
    # The last row's Close, 30 -> 31: the same width.
    return text[:-2] + "1\n"


SAME_SIZE_CSV_CHANGES = {"header columns swapped": swap_header_columns,
                         "a value rewritten": rewrite_one_digit}


@pytest.mark.parametrize("change", list(SAME_SIZE_CSV_CHANGES), ids=list(SAME_SIZE_CSV_CHANGES))
def test_a_csv_changed_under_its_size_and_time_fails_the_load(in_dir, tmp_path, change):
    for name in ("aaa", "bbb"):
        (in_dir / f"{name}.csv").write_text(
            "Date,Open,Close\n" +
            "".join(f"{1_700_000_000 + 60 * r},{100 + r},{r + 1}\n" for r in range(30)))
    path = in_dir / "aaa.csv"
    out = tmp_path / "out"
    manifest = quarnel.build_dataset(
        quarnel.create_config(in_dir, out, ["Open", "Close"], 3, 1, "Close"), verbose=False)
    assert manifest.ticker_stats[0].csv_checksum is not None
    stat = path.stat()
    path.write_text(SAME_SIZE_CSV_CHANGES[change](path.read_text()))
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert path.stat().st_size == stat.st_size
    message = ("CSV file for ticker AAA changed since the dataset was built (content does not "
               "match the checksum recorded at build time); rebuild the dataset")
    for load in (quarnel.get_dataset, quarnel.open_dataset):
        with pytest.raises(quarnel.DatasetIntegrityError) as refused:
            load(out / "manifest.json")
        assert str(refused.value) == message
    done = subprocess.run([pathlib.Path(sys.executable).parent / "quarnel", "verify", out],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and done.stdout == message + "\n"
    # The ticker whose file is as built still loads alone.
    assert quarnel.get_dataset(out / "manifest.json", tickers=["BBB"]).n_windows() > 0


def dataset_of(manifest_path: pathlib.Path) -> tuple[bytes, bytes]:
    ds = quarnel.get_dataset(manifest_path, seed=0, thread_count=1)
    return ds.X.tobytes(), ds.Y.tobytes()


@pytest.fixture
def rebuilt(in_dir, tmp_path):
    """Twelve tickers, and the tensors of the datasets of seq_length 4 and 6 over them."""
    for i in range(12):
        write_csv(in_dir / f"t{i:02d}.csv", 3000 + 100 * i)
    tensors = {}
    for seq in (4, 6):
        out = tmp_path / f"ref{seq}"
        quarnel.build_dataset(quarnel.create_config(in_dir, out, ["Close"], seq, 2,
                                                    target_column="Close"), verbose=False)
        tensors[seq] = dataset_of(out / "manifest.json")
    out = tmp_path / "out"
    quarnel.build_dataset(quarnel.create_config(in_dir, out, ["Close"], 4, 2,
                                                target_column="Close"), verbose=False)
    return out, tensors


@pytest.mark.parametrize("how", ["bad_csv", "raising_progress", "ctrl_c"])
def test_a_failed_or_stopped_rebuild_leaves_the_old_dataset_byte_for_byte(rebuilt, in_dir, how):
    out, tensors = rebuilt
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    config = quarnel.create_config(in_dir, out, ["Close"], 6, 2, target_column="Close")
    if how == "bad_csv":
        (in_dir / "zzz.csv").write_text("Date,Close\n2021-02-30,1\n")
        with pytest.raises(RuntimeError, match="^Failed processing ticker ZZZ: "):
            quarnel.build_dataset(config, thread_count=2, verbose=False)
    elif how == "raising_progress":
        def progress(done, total):
            raise ValueError("stop here")
        with pytest.raises(ValueError, match="stop here"):
            quarnel.build_dataset(config, thread_count=1, verbose=False, progress=progress)
    else:
        def progress(done, total):
            raise KeyboardInterrupt
        with pytest.raises(KeyboardInterrupt):
            quarnel.build_dataset(config, thread_count=1, verbose=False, progress=progress)
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    assert dataset_of(out / "manifest.json") == tensors[4]


def test_a_killed_rebuild_leaves_the_old_dataset_or_the_new_one(rebuilt, in_dir):
    """SIGKILL at random moments of rebuilds that switch between two configurations: after each,
    the directory loads as one of the two datasets, never a mix and never a wrong one."""
    out, tensors = rebuilt

    def rebuild(seq: int) -> subprocess.Popen:
        return subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
            import quarnel
            config = quarnel.create_config({str(in_dir)!r}, {str(out)!r}, ["Close"], {seq}, 2,
                                           target_column="Close")
            quarnel.build_dataset(config, thread_count=2, verbose=False)
        """)])

    # Kill moments spread over the time a whole rebuild takes here, start-up included.
    started = time.monotonic()
    rebuild(4).wait(timeout=120)
    whole = time.monotonic() - started
    rng = random.Random(7)
    current = 4
    for _ in range(20):
        child = rebuild(10 - current)
        try:
            child.wait(timeout=rng.uniform(0.3, 1.1) * whole)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait(timeout=60)
        loaded = dataset_of(out / "manifest.json")
        assert loaded in (tensors[4], tensors[6])
        current = 4 if loaded == tensors[4] else 6
    # A clean build afterwards removes what the killed ones left and verifies sound.
    quarnel.build_dataset(quarnel.create_config(in_dir, out, ["Close"], 4, 2,
                                                target_column="Close"), verbose=False)
    assert not [p for p in out.iterdir() if p.name.endswith(".tmp")]
    done = subprocess.run([pathlib.Path(sys.executable).parent / "quarnel", "verify", out],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert dataset_of(out / "manifest.json") == tensors[4]


def journal(*moves: tuple[str, str]) -> str:
    return json.dumps({"renames": [list(m) for m in moves]})


@pytest.mark.parametrize("text, why", [
    (journal(("manifest.json", "x.json")),
     "it moves manifest.json to x.json, which is not a staged file into its place"),
    (journal(("T00_windows.parquet.77.0.tmp", "T00_windows.parquet"),
             ("manifest.json", "T01_windows.parquet")),
     "it moves manifest.json to T01_windows.parquet, which is not a staged file into its place"),
    (journal(("notes.txt", "T00_windows.parquet")),
     "it moves notes.txt to T00_windows.parquet, which is not a staged file into its place"),
    (journal(("T00_windows.parquet.77.0.tmp", "T01_windows.parquet")),
     "it moves T00_windows.parquet.77.0.tmp to T01_windows.parquet, which is not a staged file "
     "into its place"),
    (journal(("manifest.json.77.0.tmp", "manifest.json"),
             ("T00_windows.parquet.78.1.tmp", "T00_windows.parquet")),
     "its staged files come from more than one process"),
    (journal(("../elsewhere.77.0.tmp", "manifest.json")), None),
    ("{\"renames\": [[", "it is not a journal a build writes"),
], ids=["manifest-away", "manifest-over-a-window-file", "foreign-name", "other-target",
        "two-processes", "outside", "torn"])
def test_a_forged_commit_journal_is_refused_by_load_and_verify_alike(rebuilt, text, why):
    out, tensors = rebuilt
    (out / "notes.txt").write_text("kept")
    (out / "T00_windows.parquet.77.0.tmp").write_bytes(b"staged?")
    (out / ".quarnel-commit").write_text(text)
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    message = (f"Refusing the commit journal {out / '.quarnel-commit'}: {why}; check the "
               "directory and remove the journal" if why is not None else
               f"Commit journal names a file outside its directory: {out / '.quarnel-commit'}")
    with pytest.raises(quarnel.DatasetIntegrityError) as excinfo:
        quarnel.get_dataset(out / "manifest.json")
    assert str(excinfo.value) == message
    done = subprocess.run([pathlib.Path(sys.executable).parent / "quarnel", "verify", out],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (1, message + "\n")
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    # Once the journal is gone the dataset loads as it was.
    (out / ".quarnel-commit").unlink()
    assert dataset_of(out / "manifest.json") == tensors[4]


def test_load_and_verify_agree_on_a_build_journal_and_temporary_files(rebuilt, in_dir):
    """A commit a killed build left, and the temporary files of dead processes: verify finishes
    the commit as a load would, and neither refuses the leftovers."""
    out, tensors = rebuilt
    reference = in_dir.parent / "ref6"
    dead = 2**22 + 12345  # above the largest pid Linux hands out: no such process
    names = [*sorted(p.name for p in reference.glob("*_windows.parquet")), "manifest.json"]
    moves = [(f"{name}.{dead}.{i}.tmp", name) for i, name in enumerate(names)]
    for staged, name in moves:
        (out / staged).write_bytes((reference / name).read_bytes())
    # The new manifest as the build into `out` wrote it.
    manifest = json.loads((reference / "manifest.json").read_text())
    manifest["output_dir"] = str(out)
    (out / moves[-1][0]).write_text(json.dumps(manifest))
    # The first move was made before the kill: its staged file is gone.
    (out / moves[0][0]).replace(out / moves[0][1])
    (out / ".quarnel-commit").write_text(journal(*moves))
    (out / f"T03_windows.parquet.{dead}.99.tmp").write_bytes(b"partial")
    done = subprocess.run([pathlib.Path(sys.executable).parent / "quarnel", "verify", out],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert not (out / ".quarnel-commit").exists()
    assert dataset_of(out / "manifest.json") == tensors[6]
