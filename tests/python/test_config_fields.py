"""Every field of DatasetConfig reaches each place that names it: create_config's keywords (at
run time and in the stub), the build command's options, and the manifest a build writes, which
records each field with the configuration's value."""

import ast
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import quarnel

ROOT = pathlib.Path(__file__).resolve().parents[2]
QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"
FIELDS = list(quarnel.DatasetConfig().__getstate__())

# How `quarnel build` sets each field: its option (or positional argument), or None where the
# command always builds with the default (CSV times are UTC nanoseconds; the default layout).
CLI_OPTIONS: dict[str, str | None] = {
    "input_dir": "INPUT_DIR",
    "output_dir": "OUTPUT_DIR",
    "feature_columns": "--features",
    "target_column": "--target",
    "seq_length": "--seq-length",
    "future_horizon": "--horizon",
    "time_mode": None,
    "row_major": None,
    "scaler_kind": "--scaler",
    "target_alignment": "--target-alignment",
    "fit_end": "--fit-end",
    "date_format": "--date-format",
    "date_column": "--date-column",
    "store_rows": "--store-rows",
    "window_stride": "--window-stride",
    "max_gap": "--max-gap",
    "column_scaler_kinds": "--scaler",
    "target_columns": "--targets",
    "scale_targets": "--scale-targets",
    "known_columns": "--known",
    "calendar": "--calendar",
    "utc_offset_minutes": "--utc-offset",
    "missing": "--missing",
    "duplicates": "--duplicates",
}

# Two configurations that leave no field the command can set at its default (one target, then
# several, which exclude each other), as the command's arguments and as create_config's.
VARIANTS = {
    "target": (
        ["--features", "open,high,low", "--seq-length", "8", "--horizon", "2", "--target",
         "close", "--scaler", "close=log_standard", "--fit-end", "2000-03-01",
         "--target-alignment", "window_start", "--date-format", "%Y-%m-%d", "--date-column",
         "Date", "--store-rows", "--window-stride", "2", "--max-gap", "10D", "--known", "volume",
         "--calendar", "day_of_week", "--utc-offset", "60", "--missing", "ffill", "--duplicates",
         "first", "--scale-targets"],
        dict(feature_columns=["open", "high", "low"], seq_length=8, future_horizon=2,
             target_column="close", scaler_kind={"close": quarnel.ScalerKind.LogStandard},
             fit_end="2000-03-01", target_alignment=quarnel.TargetAlignment.WindowStart,
             date_format="%Y-%m-%d", date_column="Date", store_rows=True, window_stride=2,
             max_gap="10D", known_columns=["volume"], calendar=["day_of_week"],
             utc_offset_minutes=60, missing="ffill", duplicates="first", scale_targets=True),
    ),
    "targets": (
        ["--features", "open,high", "--seq-length", "6", "--horizon", "3", "--targets",
         "close,low", "--scaler", "min_max", "--missing", "drop_windows", "--duplicates", "last"],
        dict(feature_columns=["open", "high"], seq_length=6, future_horizon=3,
             target_columns=["close", "low"], scaler_kind=quarnel.ScalerKind.MinMax,
             missing="drop_windows", duplicates="last"),
    ),
}


def write_tickers(in_dir: pathlib.Path, tickers: int = 3, rows: int = 80) -> None:
    """Daily bars from 2000-01-01 with open, high, low, close and volume; ticker i shifted by i."""
    in_dir.mkdir()
    days = np.datetime64("2000-01-01") + np.arange(rows).astype("timedelta64[D]")
    close = 100.0 + np.cumsum(np.sin(np.arange(rows) * 0.3))
    for i in range(tickers):
        c = close + i
        lines = ["Date,open,high,low,close,volume"]
        lines += [f"{d},{o:.4f},{o + 1:.4f},{o - 1:.4f},{o:.4f},{1000 + k}"
                  for k, (d, o) in enumerate(zip(days.astype(str), c))]
        (in_dir / f"T{i}.csv").write_text("\n".join(lines) + "\n")


def test_the_field_lists_name_the_same_fields():
    assert list(CLI_OPTIONS) == FIELDS


def test_create_config_takes_every_field_at_run_time_and_in_the_stub():
    """Each field is a keyword of create_config, the per-column kinds through scaler_kind's
    mapping form."""
    expected = set(FIELDS) - {"column_scaler_kinds"}
    signature = quarnel.create_config.__doc__.splitlines()[0]
    runtime = {part.split(":")[0].strip() for part in
               signature[signature.index("(") + 1:signature.rindex(")")].split(", ")}
    stub = next(node for node in ast.parse((ROOT / "quarnel.pyi").read_text()).body
                if isinstance(node, ast.FunctionDef) and node.name == "create_config")
    assert expected <= runtime
    assert expected <= {arg.arg for arg in stub.args.args}


@pytest.mark.parametrize("field", [f for f in FIELDS if CLI_OPTIONS.get(f)])
def test_the_build_help_names_the_option_of_each_field(field):
    done = subprocess.run([QUARNEL, "build", "--help"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0
    assert CLI_OPTIONS[field] in done.stdout


def manifest_fields(path: pathlib.Path) -> dict:
    """manifest.json without what differs between two builds of the same configuration."""
    doc = json.loads((path / "manifest.json").read_text())
    for key in ("build_timestamp", "input_dir", "output_dir", "input_dir_absolute"):
        doc.pop(key, None)
    for stats in doc["ticker_stats"]:
        # The times at which each build wrote its own row store.
        stats.pop("rows_file_mtime_ns", None)
        stats.pop("times_file_mtime_ns", None)
    return doc


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_the_command_and_create_config_build_the_same_manifest(tmp_path, variant):
    arguments, keywords = VARIANTS[variant]
    write_tickers(tmp_path / "in")
    done = subprocess.run([QUARNEL, "build", tmp_path / "in", tmp_path / "cli", *arguments,
                           "--quiet"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    config = quarnel.create_config(tmp_path / "in", tmp_path / "py", **keywords)
    quarnel.build_dataset(config, 0, False)
    assert manifest_fields(tmp_path / "cli") == manifest_fields(tmp_path / "py")


# The fields no build branches on, which the command leaves at their defaults.
UNBRANCHED = dict(time_mode=quarnel.TimeMode.ORDINAL, row_major=True)


def test_the_manifest_records_every_field_of_the_configuration(tmp_path):
    """Over the variants every field takes a value other than its default, and each manifest
    holds each field with the configuration's value."""
    default = quarnel.DatasetConfig()
    changed = set()
    for variant, (_, keywords) in VARIANTS.items():
        write_tickers(tmp_path / variant)
        config = quarnel.create_config(tmp_path / variant, tmp_path / f"{variant}_out",
                                       **keywords, **UNBRANCHED)
        content = quarnel.build_dataset(config, 0, False)
        for field in FIELDS:
            recorded = getattr(content, field)
            if field == "column_scaler_kinds":
                recorded = list(recorded.items())
            assert recorded == getattr(config, field), field
            if getattr(config, field) != getattr(default, field):
                changed.add(field)
    assert changed == set(FIELDS)
