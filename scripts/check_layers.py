#!/usr/bin/env python3
"""Checks that #include lines point down the library's layers (see ARCHITECTURE.md).

Every header and source file of the library belongs to a component; every component has a rank.
A file may include files of its own component or of a component of lower rank, never of a higher
or an equal-rank peer (the build pipeline and the loader sit side by side and must not use each
other). The library and the command line (cli/) never include pybind11 or Python, the bindings
and the command line include no private header, and nothing reaches into src/ by a relative path. Prints one line per violation; exits 1 when there is any.
"""

from __future__ import annotations

import pathlib
import re
import sys

# component -> (rank, public headers in include/vantrel/, private headers in
# src/internal/vantrel_internal/, directories under src/)
COMPONENTS: dict[str, tuple[int, set[str], set[str], set[str]]] = {
    "base": (0, {"status.hpp", "config.hpp", "config_fields.hpp", "date_format.hpp",
                 "thread_pool.hpp", "run_control.hpp", "listing.hpp", "calendar.hpp"},
             {"byte_order.hpp", "file_io.hpp"}, {"config", "support"}),
    "scaling": (1, {"scaling.hpp", "scaler_json.hpp", "scaler_store.hpp"}, set(), {"scaling"}),
    "input": (1, {"csv_io.hpp", "ticker_name.hpp", "arrow_c.hpp", "table_source.hpp",
               "static_table.hpp"}, {"input_detail.hpp", "arrow_decode.hpp"}, {"input"}),
    "windows": (2, {"ticker_stats.hpp", "windows.hpp", "window_manifest.hpp"}, set(),
                {"windows"}),
    "store": (2, {"row_store.hpp"}, set(), {"store"}),
    "manifest": (3, {"manifest.hpp", "manifest_fields.hpp", "manifest_windows.hpp", "merge.hpp",
                  "static_covariates.hpp"},
                 set(), {"manifest"}),
    "pipeline": (4, {"catalog.hpp", "driver.hpp"},
                 {"build_ticker.hpp", "build_output.hpp", "build_sources.hpp", "build_reporter.hpp"},
                 {"pipeline"}),
    "loading": (4, {"dataset.hpp", "tensor.hpp", "window_dataset.hpp", "verify.hpp",
                 "prediction.hpp", "epoch_order.hpp", "batch_plan.hpp", "batch_state.hpp",
                 "batch_stream.hpp", "batch_iterator.hpp"},
                {"load_profile.hpp", "load_layout.hpp", "load_session.hpp",
                 "load_select.hpp", "load_ticker_rows.hpp", "load_checks.hpp", "load_fill.hpp",
                 "stored_rows.hpp", "splitmix.hpp"},
                {"loading"}),
    "bindings": (5, set(), set(), set()),
    "cli": (5, set(), set(), set()),
}

# Inside the loader calls go down too: its private headers in steps, from the bottom (what every
# step agrees on) to the top (the load session, whose stages the consumers call). A loader file
# may include a loader header of a lower step only, apart from the headers a source defines
# (LOADER_SOURCES); every other source of src/loading is a consumer, above every step. The public
# headers are the loader's contract and sit below every step.
LOADER_HEADERS: dict[str, int] = {
    "load_profile.hpp": 1, "load_layout.hpp": 1, "stored_rows.hpp": 1, "splitmix.hpp": 1,
    "load_checks.hpp": 2,
    "load_ticker_rows.hpp": 3,
    "load_select.hpp": 4, "load_fill.hpp": 4,
    "load_session.hpp": 5,
}
# source -> the headers it defines (its step is theirs).
LOADER_SOURCES: dict[str, set[str]] = {
    "checks.cpp": {"load_checks.hpp"},
    "ticker_rows.cpp": {"load_ticker_rows.hpp"},
    "fill.cpp": {"load_fill.hpp"},
    "select.cpp": {"load_select.hpp", "load_session.hpp"},
    "load_session.cpp": {"load_session.hpp", "load_layout.hpp"},
    "check_stage.cpp": {"load_session.hpp"},
}
LOADER_TOP = max(LOADER_HEADERS.values()) + 1

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
FORBIDDEN_IN_LIBRARY = ("pybind11/", "Python.h", "numpy/")


def component_of_file(root: pathlib.Path, path: pathlib.Path) -> str | None:
    rel = path.relative_to(root).parts
    if rel[0] in ("bindings", "cli"):
        return rel[0]
    if rel[:2] == ("include", "vantrel"):
        return component_of_include("vantrel/" + rel[-1])
    if rel[:3] == ("src", "internal", "vantrel_internal"):
        return component_of_include("vantrel_internal/" + rel[-1])
    if rel[0] == "src" and len(rel) >= 3:
        for name, (_, _, _, dirs) in COMPONENTS.items():
            if rel[1] in dirs:
                return name
    return None


def component_of_include(target: str) -> str | None:
    folder, _, name = target.rpartition("/")
    for component, (_, public, private, _) in COMPONENTS.items():
        if (folder == "vantrel" and name in public) or (
                folder == "vantrel_internal" and name in private):
            return component
    return None


def library_files(root: pathlib.Path) -> list[pathlib.Path]:
    files = [*root.glob("include/vantrel/*.hpp"), *root.glob("src/**/*.hpp"),
             *root.glob("src/**/*.cpp"), *root.glob("bindings/*.hpp"),
             *root.glob("bindings/*.cpp"), *root.glob("cli/*.hpp"), *root.glob("cli/*.cpp")]
    return sorted(files)


def loader_order_problems(rel: pathlib.PurePath, targets: list[str]) -> list[str]:
    """Includes of loader headers by `rel` that go up or across the loader's steps."""
    parts = rel.parts
    own: set[str] = set()
    if parts[:3] == ("src", "internal", "vantrel_internal") and parts[-1] in LOADER_HEADERS:
        own = {parts[-1]}
        step = LOADER_HEADERS[parts[-1]]
    elif parts[:2] == ("src", "loading"):
        own = LOADER_SOURCES.get(parts[-1], set())
        step = max((LOADER_HEADERS[h] for h in own), default=LOADER_TOP)
    else:
        return []
    problems: list[str] = []
    for target in targets:
        folder, _, name = target.rpartition("/")
        if folder != "vantrel_internal" or name not in LOADER_HEADERS or name in own:
            continue
        if LOADER_HEADERS[name] >= step:
            problems.append(
                f"{rel}: the loader's step {step} includes {target} of step "
                f"{LOADER_HEADERS[name]}, which is not below it")
    return problems


def check(root: pathlib.Path) -> list[str]:
    problems: list[str] = []
    for path in library_files(root):
        rel = path.relative_to(root)
        source = component_of_file(root, path)
        if source is None:
            problems.append(f"{rel}: belongs to no layer; add it to scripts/check_layers.py")
            continue
        rank = COMPONENTS[source][0]
        targets = INCLUDE.findall(path.read_text(encoding="utf-8"))
        problems.extend(loader_order_problems(rel, targets))
        for target in targets:
            if ".." in target.split("/"):
                problems.append(f"{rel}: includes {target} by a relative path")
                continue
            if source != "bindings" and target.startswith(FORBIDDEN_IN_LIBRARY):
                who = "the command line" if source == "cli" else "the library"
                problems.append(f"{rel}: {who} includes {target}")
                continue
            if source in ("bindings", "cli") and target.startswith("vantrel_internal/"):
                problems.append(f"{rel}: the {source} include the private header {target}")
                continue
            if not target.startswith(("vantrel/", "vantrel_internal/")):
                continue
            dest = component_of_include(target)
            if dest is None:
                problems.append(f"{rel}: includes {target}, which belongs to no layer")
            elif dest != source and COMPONENTS[dest][0] >= rank:
                problems.append(
                    f"{rel}: {source} (layer {rank}) includes {target} of {dest} "
                    f"(layer {COMPONENTS[dest][0]})")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root)
    for problem in problems:
        print(problem)
    print(f"layers: {len(library_files(root))} files checked, {len(problems)} violations")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
