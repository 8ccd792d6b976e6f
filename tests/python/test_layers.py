"""The include-direction check over the source tree, and proof that it catches a violation."""

import importlib.util
import pathlib
import shutil

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_checker():
    spec = importlib.util.spec_from_file_location("check_layers", ROOT / "scripts" / "check_layers.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_tree_keeps_its_layers():
    assert load_checker().check(ROOT) == []


@pytest.mark.parametrize(
    ("path", "include", "expected"),
    [
        ("src/scaling/scalers.cpp", '#include "vantrel/manifest.hpp"', "scaling (layer 1) includes"),
        ("src/pipeline/driver.cpp", '#include "vantrel/dataset.hpp"', "pipeline (layer 4) includes"),
        ("src/loading/dataset.cpp", '#include "vantrel/catalog.hpp"', "loading (layer 4) includes"),
        ("include/vantrel/windows.hpp", '#include "vantrel/manifest.hpp"', "windows (layer 2) includes"),
        ("src/manifest/manifest.cpp", "#include <pybind11/pybind11.h>", "the library includes"),
        ("bindings/functions.cpp", '#include "vantrel_internal/file_io.hpp"', "private header"),
        ("src/loading/dataset.cpp", '#include "../input/fast_parse.hpp"', "relative path"),
        ("cli/main.cpp", '#include "vantrel_internal/load_session.hpp"', "private header"),
        ("cli/main.cpp", "#include <Python.h>", "the command line includes"),
        ("src/internal/vantrel_internal/load_fill.hpp", '#include "vantrel_internal/load_session.hpp"',
         "which is not below it"),
        ("src/loading/ticker_rows.cpp", '#include "vantrel_internal/load_select.hpp"',
         "which is not below it"),
        ("src/loading/fill.cpp", '#include "vantrel_internal/load_select.hpp"',
         "which is not below it"),
        ("src/internal/vantrel_internal/load_checks.hpp",
         '#include "vantrel_internal/load_ticker_rows.hpp"',
         "which is not below it"),
    ],
    ids=["lower-includes-higher", "pipeline-uses-loader", "loader-uses-pipeline",
         "header-upwards", "python-in-library", "bindings-reach-private", "relative-path",
         "cli-reaches-private", "python-in-cli", "loader-step-includes-upwards",
         "loader-reads-call-select", "loader-copy-calls-across", "loader-checks-call-reads"],
)
def test_a_wrong_include_is_reported(tmp_path, path, include, expected):
    checker = load_checker()
    for folder in ("include", "src", "bindings", "cli"):
        shutil.copytree(ROOT / folder, tmp_path / folder)
    target = tmp_path / path
    target.write_text(include + "\n" + target.read_text(encoding="utf-8"), encoding="utf-8")
    problems = checker.check(tmp_path)
    assert len(problems) == 1 and expected in problems[0], problems
