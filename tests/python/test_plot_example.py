"""examples/plot_window.py writes a PNG picture of a window, and says what to install without
matplotlib."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "plot_window.py"


def test_the_example_writes_a_png_and_prints_its_path(tmp_path):
    out = tmp_path / "pictures" / "window.png"
    done = subprocess.run([sys.executable, EXAMPLE, "--window", "3", "--out", out],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{out.resolve()}\n"
    data = out.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 10_000


def test_without_matplotlib_it_says_what_to_install(tmp_path):
    # A None entry in sys.modules makes `import matplotlib` fail as if it were not installed.
    hide = ("import runpy, sys; sys.modules['matplotlib'] = None; "
            f"sys.argv = ['plot_window.py', '--out', {str(tmp_path / 'w.png')!r}]; "
            f"runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", hide], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 1
    assert "needs matplotlib" in done.stderr and "pip install matplotlib" in done.stderr
    assert not (tmp_path / "w.png").exists()
