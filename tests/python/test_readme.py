"""The README: a first screen that fits, links that land, an example that runs, and a list of
the API that names every public function once, as the stubs and docstrings describe it."""

import ast
import pathlib
import re
import subprocess
import sys
import types

import quarnel

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
LINES = README.split("\n")
FIRST_SCREEN = 60


def sections() -> dict[str, str]:
    """Each `## ` section's text by its heading."""
    parts = re.split(r"^## (.+)$", README, flags=re.M)
    return {parts[i].strip(): parts[i + 1] for i in range(1, len(parts), 2)}


def slug(heading: str) -> str:
    """The anchor a heading gets: lower case, punctuation dropped, blanks made hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def public_functions() -> list[str]:
    return sorted(n for n in dir(quarnel) if not n.startswith("_")
                  and isinstance(getattr(quarnel, n), types.BuiltinFunctionType))


def test_the_first_screen_has_the_set_up_an_example_and_the_contents():
    headings = [i for i, line in enumerate(LINES) if line.startswith("## ")]
    contents = next(i for i in headings if LINES[i] == "## Contents")
    after = next(i for i in headings if i > contents)
    first = "\n".join(LINES[:after])
    assert after <= FIRST_SCREEN, f"the first screen is {after} lines"
    assert "make demo" in first and "make test" in first and "```python" in first
    assert first.count("](#") >= 15


def test_every_link_lands_on_a_heading_or_a_file():
    anchors = {slug(h) for h in re.findall(r"^#+ (.+)$", README, flags=re.M)}
    links = re.findall(r"\]\(([^)\s]+)\)", README)
    assert links
    for link in links:
        if link.startswith("#"):
            assert link[1:] in anchors, link
        elif not link.startswith("http"):
            assert (ROOT / link).is_file(), link


def test_the_pictures_shown_are_committed_and_small():
    shown = re.findall(r"!\[[^\]]*\]\(([^)]+\.png)\)", README)
    assert len(shown) == 2
    for path in shown:
        assert (ROOT / path).stat().st_size < 200_000, path


def test_the_api_list_names_every_public_function_once():
    api = sections()["API"]
    named = re.findall(r"^- `(\w+)\(", api, flags=re.M)
    assert sorted(named) == public_functions()
    assert "get_feature_scaler(\"out/manifest.json\"" in api  # the form that reads a path


def test_the_stubs_give_each_function_the_docstring_help_prints():
    tree = ast.parse((ROOT / "quarnel.pyi").read_text(encoding="utf-8"))
    stubbed: dict[str, list[str]] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            doc = ast.get_docstring(node, clean=False)
            stubbed.setdefault(node.name, []).append(doc or "")
    assert sorted(stubbed) == public_functions()
    for name, docs in stubbed.items():
        runtime = getattr(quarnel, name).__doc__
        for doc in docs:
            assert doc and doc in runtime, name
    # So do the methods and properties of the classes, where the stubs give one.
    members = 0
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and hasattr(quarnel, node.name):
            for member in node.body:
                doc = ast.get_docstring(member, clean=False) \
                    if isinstance(member, ast.FunctionDef) else None
                if doc:
                    members += 1
                    runtime = getattr(getattr(quarnel, node.name), member.name).__doc__
                    assert doc in (runtime or ""), f"{node.name}.{member.name}"
    assert members > 10


def test_the_example_on_the_first_screen_runs(tmp_path):
    example = re.search(r"^## Example\n\n```python\n(.*?)^```", README, flags=re.M | re.S)
    assert example is not None
    code = example.group(1)
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        from make_sample_data import make_sample_data
    finally:
        sys.path.pop(0)
    make_sample_data(tmp_path / "csv", tickers=5, rows=1000)
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # What its comments promise.
    shapes, kind = done.stdout.splitlines()
    assert shapes == "(4660, 64, 5) (4660, 5, 1)"
    assert kind.startswith("ScalerKind.Standard ")


def test_the_benchmark_figures_live_beside_the_readme():
    text = (ROOT / "BENCHMARKS.md").read_text(encoding="utf-8")
    assert "](BENCHMARKS.md)" in README
    assert "make bench" in text and text.count("\n|") > 20
