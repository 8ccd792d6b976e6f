"""The quarnel command: exit statuses, messages and output forms of build, info and verify, the
progress bar only on a terminal, and verify's problems in the words a load fails with."""

import importlib.metadata
import json
import os
import pathlib
import pty
import select
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import quarnel

QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"
BUILD_ARGS = ["--features", "open,high,low,close", "--seq-length", "8", "--horizon", "2"]


def run(*args: str | os.PathLike[str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run([QUARNEL, *map(str, args)], capture_output=True, text=True, timeout=120)


def write_tickers(in_dir: pathlib.Path, tickers: int, rows: int) -> None:
    """`tickers` CSV files of `rows` minute bars with open, high, low and close; ticker i's
    prices are shifted by i."""
    t = 1_700_000_000 + 60 * np.arange(rows, dtype=np.int64)
    close = 100.0 + np.cumsum(np.sin(np.arange(rows) * 0.05))
    for i in range(tickers):
        c = close + i
        table = np.column_stack([t, c - 0.5, c + 1.0, c - 1.0, c])
        np.savetxt(in_dir / f"T{i:04d}.csv", table, fmt=["%d"] + ["%.4f"] * 4, delimiter=",",
                   header="Date,open,high,low,close", comments="")


def run_on_terminal(*args: str | os.PathLike[str]) -> tuple[int, bytes]:
    """Runs the command with a pseudo-terminal as its standard output; its exit status and
    everything it wrote there."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(QUARNEL, [str(QUARNEL), *map(str, args)])
        finally:
            os._exit(127)
    out = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal closes when the child exits
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out


@pytest.fixture(scope="module")
def dataset(tmp_path_factory) -> pathlib.Path:
    """Four tickers of 60 rows built with a target: the output directory."""
    root = tmp_path_factory.mktemp("cli")
    (root / "in").mkdir()
    write_tickers(root / "in", 4, 60)
    done = run("build", root / "in", root / "out", *BUILD_ARGS, "--target", "close",
               "--scaler", "robust", "--quiet")
    assert done.returncode == 0, done.stderr
    return root / "out"


# (arguments, exit status, text expected on stdout or stderr). {in} is a directory of CSV files,
# {out} a fresh output directory, {data} a built dataset.
CASES = [
    ([], 2, ("", "Usage: quarnel <command>")),
    (["--help"], 0, ("Usage: quarnel <command>", "")),
    (["help"], 0, ("Usage: quarnel <command>", "")),
    (["frob"], 2, ("", "quarnel: unknown command 'frob'\nRun 'quarnel --help' for usage.\n")),
    (["--frob"], 2, ("", "quarnel: unknown option '--frob'")),
    (["build", "--help"], 0, ("Usage: quarnel build INPUT_DIR OUTPUT_DIR", "")),
    (["info", "-h"], 0, ("Usage: quarnel info MANIFEST.json [--json]", "")),
    (["verify", "--help"], 0, ("Usage: quarnel verify OUTPUT_DIR", "")),
    (["build", "{in}"], 2, ("", "quarnel build: expected INPUT_DIR and OUTPUT_DIR, got 1 argument\n"
                                "Run 'quarnel build --help' for usage.\n")),
    (["build", "{in}", "{out}", "--seq-length", "8", "--horizon", "2"], 2,
     ("", "quarnel build: missing --features\n")),
    (["build", "{in}", "{out}", "--features", "close", "--horizon", "2"], 2,
     ("", "quarnel build: missing --seq-length\n")),
    (["build", "{in}", "{out}", *BUILD_ARGS[:3], "8x", "--horizon", "2"], 2,
     ("", "quarnel build: --seq-length must be a whole number, not '8x'\n")),
    (["build", "{in}", "{out}", *BUILD_ARGS, "--threads", "-1"], 2,
     ("", "quarnel build: --threads must be a whole number, not '-1'\n")),
    (["build", "{in}", "{out}", *BUILD_ARGS, "--target"], 2,
     ("", "quarnel build: option '--target' needs a value\n")),
    (["build", "{in}", "{out}", *BUILD_ARGS, "--quiet=yes"], 2,
     ("", "quarnel build: option '--quiet' takes no value\n")),
    (["build", "{in}", "{out}", *BUILD_ARGS, "--scaler", "best"], 2,
     ("", "quarnel build: unknown scaler 'best'")),
    (["build", "{in}", "{out}", *BUILD_ARGS, "--window", "3"], 2,
     ("", "quarnel build: unknown option '--window'\n")),
    # The checks and messages of create_config and build_dataset.
    (["build", "{in}/missing", "{out}", *BUILD_ARGS], 1,
     ("", "quarnel build: Input directory does not exist: {in}/missing\n")),
    (["build", "{in}", "{out}", "--features", "", "--seq-length", "8", "--horizon", "2"], 1,
     ("", "quarnel build: Feature columns list cannot be empty\n")),
    (["build", "{in}", "{out}", "--features", "close", "--seq-length", "0", "--horizon", "2"], 1,
     ("", "quarnel build: Sequence length must be greater than 0\n")),
    (["build", "{in}", "{out}", "--features", "close", "--seq-length=8", "--horizon=0"], 1,
     ("", "quarnel build: Future horizon must be greater than 0\n")),
    (["build", "{in}", "{out}", "--features", "close,volume", "--seq-length", "8", "--horizon",
      "2", "--threads", "1"], 1,
     ("", ": Feature column not found in CSV: volume (columns: Date, open, high, low, close)\n")),
    (["info"], 2, ("", "quarnel info: expected one MANIFEST.json, got 0 arguments\n")),
    (["info", "{data}/manifest.json", "--yaml"], 2, ("", "quarnel info: unknown option '--yaml'")),
    (["info", "{in}/nothing.json"], 1,
     ("", "quarnel info: Failed to open file for reading: {in}/nothing.json\n")),
    (["verify"], 2, ("", "quarnel verify: expected one OUTPUT_DIR, got 0 arguments\n")),
    (["verify", "{data}", "{data}"], 2, ("", "got 2 arguments")),
    (["verify", "{in}/missing"], 1,
     ("", "quarnel verify: Output directory does not exist: {in}/missing\n")),
    (["verify", "{in}"], 1,
     ("Failed to open file for reading: {in}/manifest.json\n", "quarnel verify: 1 problem\n")),
    (["verify", "{data}"], 0, ("Dataset is sound: {data}\n", "")),
    # A manifest's path names its dataset, as for info.
    (["verify", "{data}/manifest.json"], 0, ("Dataset is sound: {data}/manifest.json\n", "")),
    # A thread count far beyond the machine runs with the cap (4 per processor).
    (["build", "{in}", "{out}", *BUILD_ARGS, "--threads", "100000", "--quiet"], 0,
     ("Status:            SUCCESS", "")),
    (["build", "{in}", "{out}", "--features", "close", "--seq-length", "9223372036854775807",
      "--horizon", "2"], 1,
     ("", "quarnel build: No windows: every ticker has fewer rows than seq_length + "
          "future_horizon (longest: 60 rows)\n")),
]


@pytest.mark.parametrize(("args", "status", "expected"), CASES,
                         ids=[" ".join(c[0]) or "no arguments" for c in CASES])
def test_exit_status_and_messages(tmp_path, dataset, args, status, expected):
    in_dir = dataset.parent / "in"
    fill = {"in": str(in_dir), "out": str(tmp_path / "out"), "data": str(dataset)}
    done = run(*[a.format(**fill) for a in args])
    assert done.returncode == status, (done.stdout, done.stderr)
    out, err = (text.format(**fill) for text in expected)
    if status == 0:
        assert done.stderr == err
        assert out in done.stdout
    else:
        assert err in done.stderr
        assert out in done.stdout
    if done.returncode == 2:
        assert done.stdout == "", "bad usage prints nothing on standard output"


def test_version_is_the_package_version():
    done = run("--version")
    version = importlib.metadata.version("quarnel")
    assert (done.returncode, done.stdout) == (0, f"quarnel {version}\n")
    assert quarnel.__version__ == version


def test_build_prints_the_lines_of_build_dataset_when_not_on_a_terminal(tmp_path, in_dir):
    write_tickers(in_dir, 3, 40)
    out = tmp_path / "out"
    done = run("build", in_dir, out, *BUILD_ARGS, "--target", "close", "--threads", "1")
    assert done.returncode == 0, done.stderr
    # The same build from Python, in its own process, prints the same lines.
    script = ("import quarnel, sys\n"
              "c = quarnel.create_config(sys.argv[1], sys.argv[2], "
              "['open', 'high', 'low', 'close'], 8, 2, 'close')\n"
              "quarnel.build_dataset(c, thread_count=1)\n")
    python = subprocess.run([sys.executable, "-c", script, str(in_dir), str(out)],
                            capture_output=True, text=True, timeout=120)
    assert python.returncode == 0, python.stderr
    assert done.stdout == python.stdout
    assert "  [T0001] Read 40 rows\n" in done.stdout and "\r" not in done.stdout
    assert quarnel.get_dataset(out / "manifest.json").n_windows() == 3 * (40 - 8 - 2 + 1)


def test_quiet_prints_only_the_summary(tmp_path, in_dir):
    write_tickers(in_dir, 2, 30)
    done = run("build", in_dir, tmp_path / "out", *BUILD_ARGS, "--quiet")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:4] == ["", "=" * 60, "Dataset Build Summary", "=" * 60]
    assert lines[4:8] == ["Status:            SUCCESS", "Tickers processed: 2",
                          "Total windows:     42", "Total rows:        60"]
    assert len(lines) == 10 and lines[-1] == "=" * 60


def test_a_terminal_gets_a_progress_bar_instead_of_the_ticker_lines(tmp_path, in_dir):
    write_tickers(in_dir, 30, 40)
    status, out = run_on_terminal("build", in_dir, tmp_path / "out", *BUILD_ARGS, "--threads", "2")
    text = out.decode().replace("\r\n", "\n")
    assert status == 0, text
    assert "] Read " not in text
    assert text.startswith("Discovering input files...\nFound 30 tickers\n\r[")
    bar = text[text.index("\r[") + 1:text.index("\n\nFinalizing dataset...")]
    states = bar.split("\r")
    # Redrawn in place; the last state: every ticker, a rate and no time left.
    assert all(s.startswith("[") and " tickers  " in s for s in states), states
    assert states[-1].startswith("[" + "#" * 30 + "] 30/30 tickers  ")
    assert states[-1].rstrip().endswith(" MB/s  0:00 left")
    assert "Dataset Build Summary" in text

    status, out = run_on_terminal("build", in_dir, tmp_path / "quiet", *BUILD_ARGS, "--quiet")
    assert status == 0
    assert b"\r[" not in out and out.replace(b"\r\n", b"\n").startswith(b"\n" + b"=" * 60)


def test_info_shows_configuration_totals_and_tickers(dataset):
    done = run("info", dataset / "manifest.json")
    assert done.returncode == 0, done.stderr
    text = done.stdout
    content = json.loads((dataset / "manifest.json").read_text())
    assert "Features:         open, high, low, close\n" in text
    assert "Target:           close\n" in text and "Scaler:           robust\n" in text
    assert "Sequence length:  8\n" in text and "Horizon:          2\n" in text
    assert "Tickers:          4\nWindows:          204\nInput rows:       240\n" in text
    table = text[text.index("TICKER"):].splitlines()
    assert table[0].split() == ["TICKER", "ROWS", "WINDOWS", "FIRST", "TIME", "LAST", "TIME",
                                "TARGET", "SCALER", "(close)"]
    for line, stats in zip(table[1:], content["ticker_stats"], strict=True):
        scaler = quarnel.get_feature_scaler(dataset / "manifest.json", stats["ticker"], "close")
        cells = line.split()
        first, last = (np.datetime64(stats[key], "ns") for key in ("first_time", "last_time"))
        assert cells[:6] == [stats["ticker"], "60", "51", f"{first.astype('datetime64[s]')}Z",
                             f"{last.astype('datetime64[s]')}Z", "robust"]
        assert float(cells[6].removeprefix("median=")) == pytest.approx(scaler.params.stats.median,
                                                                          rel=1e-5)
        assert float(cells[7].removeprefix("iqr=")) == pytest.approx(scaler.params.stats.iqr,
                                                                       rel=1e-5)
    # The output directory stands for its manifest.
    assert run("info", dataset).stdout == text


def test_info_json_is_the_manifest_with_its_ticker_codes(dataset):
    done = run("info", dataset / "manifest.json", "--json")
    assert done.returncode == 0, done.stderr
    shown = json.loads(done.stdout)
    codes = shown.pop("ticker_codes")
    manifest = json.loads((dataset / "manifest.json").read_text())
    assert shown == manifest
    # The code of each ticker is the one its windows carry in every load.
    names = sorted(s["ticker"] for s in manifest["ticker_stats"])
    assert codes == {name: code for code, name in enumerate(names)}
    assert quarnel.open_dataset(dataset / "manifest.json").tickers == names


def test_info_without_a_target_has_no_target_column(tmp_path, in_dir):
    write_tickers(in_dir, 1, 20)
    assert run("build", in_dir, tmp_path / "out", *BUILD_ARGS, "--quiet").returncode == 0
    done = run("info", tmp_path / "out" / "manifest.json")
    assert done.returncode == 0
    assert "Target:           -\n" in done.stdout
    assert done.stdout.splitlines()[-2].split() == ["TICKER", "ROWS", "WINDOWS", "FIRST", "TIME",
                                                    "LAST", "TIME"]


def forge_dataset(root: pathlib.Path, how: str) -> pathlib.Path:
    """A dataset built into root/out, then damaged as `how` says."""
    in_dir, out = root / "in", root / "out"
    in_dir.mkdir()
    write_tickers(in_dir, 3, 40)
    assert run("build", in_dir, out, *BUILD_ARGS, "--target", "close", "--quiet").returncode == 0
    if how == "window file missing":
        (out / "T0001_windows.parquet").unlink()
    elif how == "window file of another build":
        other = root / "other"
        assert run("build", in_dir, other, "--features", "close", "--seq-length", "5",
                   "--horizon", "2", "--quiet").returncode == 0
        (out / "T0002_windows.parquet").write_bytes((other / "T0002_windows.parquet").read_bytes())
    elif how == "window file garbage":
        (out / "T0000_windows.parquet").write_bytes(b"QUARWMPQ but not really")
    elif how == "CSV file grown":
        with open(in_dir / "T0002.csv", "a") as f:
            f.write("1800000000,1,2,0,1\n")
    elif how == "CSV file gone":
        (in_dir / "T0000.csv").unlink()
    elif how == "ticker listed twice":
        manifest = json.loads((out / "manifest.json").read_text())
        manifest["ticker_stats"].append(manifest["ticker_stats"][0])
        (out / "manifest.json").write_text(json.dumps(manifest))
    return out


# Each damage and verify's problem for it: the message a load fails with, unless given. A load
# checks a foreign window file against the CSV file before the manifest, so it trips on rows;
# verify names the file's disagreement with the manifest.
@pytest.mark.parametrize(("how", "problem"), [
    ("window file missing", None),
    ("window file of another build", "Dataset is inconsistent for ticker T0002: window file has "
                                     "34 records, manifest says 31; rebuild the dataset"),
    ("window file garbage", None),
    ("CSV file grown", None),
    ("CSV file gone", None),
    ("ticker listed twice", None),
])
def test_verify_names_what_a_load_refuses(tmp_path, how, problem):
    out = forge_dataset(tmp_path, how)
    with pytest.raises(RuntimeError) as refused:
        quarnel.get_dataset(out / "manifest.json")
    done = run("verify", out)
    assert done.returncode == 1
    assert done.stdout == (problem or str(refused.value)) + "\n"
    assert done.stderr == "quarnel verify: 1 problem\n"


def test_verify_lists_every_problem(tmp_path):
    out = forge_dataset(tmp_path, "window file missing")
    with open(tmp_path / "in" / "T0002.csv", "a") as f:
        f.write("\n")
    done = run("verify", out)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith("Window manifest not found for ticker: T0001")
    assert lines[1].startswith("CSV file for ticker T0002 changed since the dataset was built")
    assert done.stderr == "quarnel verify: 2 problems\n"


def test_ctrl_c_stops_a_build_without_a_manifest(tmp_path, in_dir):
    # Enough tickers that their lines fill the pipe, which is read only after the signal: the
    # build is surely running when it arrives.
    write_tickers(in_dir, 1, 12)
    text = (in_dir / "T0000.csv").read_bytes()
    for i in range(1, 1500):
        (in_dir / f"T{i:04d}.csv").write_bytes(text)
    out = tmp_path / "out"
    child = subprocess.Popen([QUARNEL, "build", in_dir, out, "--features", "close",
                              "--seq-length", "3", "--horizon", "1", "--threads", "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=120)
    assert child.returncode == 1, stderr
    assert stderr == "quarnel build: Build interrupted\n"
    assert "Dataset Build Summary" not in stdout
    assert not (out / "manifest.json").exists()
