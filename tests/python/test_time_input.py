"""Time read as written: ISO times of day, fractions and zones, explicit date layouts and date
columns, impossible dates refused with their place; a build that says what it did not use
(unparseable cells, duplicate timestamps, stray files, skipped tickers); the same settings from
the command line."""

import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quarnel

QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"
HALF_HOUR = 1800 * 10**9
START = np.datetime64("2010-01-01T00:00:00", "ns")


def write_csv(path: pathlib.Path, header: str, rows: list[str]) -> pathlib.Path:
    path.write_text("\n".join([header, *rows]) + "\n")
    return path


def half_hourly(n: int, form: str) -> list[str]:
    """Rows of a half-hourly series written in `form`, with open and close values."""
    rows = []
    for i in range(n):
        t = (START + np.timedelta64(30 * i, "m")).astype("datetime64[s]").astype(object)
        rows.append(f"{format(t, form)},{100 + i},{100.5 + i}")
    return rows


def build(in_dir, out_dir, *, features=("open", "close"), seq=4, horizon=1, **kw):
    build_kw = {k: kw.pop(k) for k in ("on_error", "tickers") if k in kw}
    cfg = quarnel.create_config(in_dir, out_dir, list(features), seq, horizon,
                                target_column="close", **kw)
    return quarnel.build_dataset(cfg, thread_count=1, verbose=False, **build_kw)


@pytest.mark.parametrize("form", ["%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%S.000000",
                                  "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%d %H:%M:%S+00:00"],
                         ids=["iso_t", "fraction", "zulu", "offset"])
def test_iso_times_of_day_are_kept(in_dir, tmp_path, form):
    write_csv(in_dir / "A.csv", "Date,open,close", half_hourly(96, form))
    manifest = build(in_dir, tmp_path / "out")
    stats = manifest.ticker_stats[0]
    assert stats.duplicate_timestamps == 0
    assert stats.first_time == int(START.astype(np.int64))
    assert stats.last_time == int(START.astype(np.int64)) + 95 * HALF_HOUR
    assert manifest.total_windows == 96 - 4 - 1 + 1


def test_zone_offsets_convert_to_utc(in_dir, tmp_path):
    write_csv(in_dir / "A.csv", "Date,open,close",
              [f"2010-01-01 0{h}:00:00-08:00,{h},{h}" for h in range(6)])
    stats = build(in_dir, tmp_path / "out", seq=2).ticker_stats[0]
    assert stats.first_time == int(np.datetime64("2010-01-01T08:00", "ns").astype(np.int64))


@pytest.mark.parametrize("cell", ["2021-02-30", "2021-13-01", "2021-03-04 25:00:00", "2021-03"],
                         ids=["feb30", "month13", "hour25", "no_day"])
def test_impossible_dates_fail_naming_file_line_and_cell(in_dir, tmp_path, cell):
    path = write_csv(in_dir / "A.csv", "Date,open,close",
                     ["2021-02-27,1,1", "2021-02-28,2,2", f"{cell},3,3"])
    message = f"Failed to parse Date cell: '{cell}' at line 4 of {path}"
    with pytest.raises(RuntimeError, match=f"^Failed processing ticker A: {message}$"):
        build(in_dir, tmp_path / "out", seq=1)


def test_date_format_and_date_column_are_recorded_and_loaded_alike(in_dir, tmp_path):
    rows = [f"{1 + i},{(i % 28) + 1:02d}/03/1986 09:{i % 60:02d},{100 + i}" for i in range(20)]
    write_csv(in_dir / "A.csv", "open,when,close", rows)
    manifest = build(in_dir, tmp_path / "out", date_format="%d/%m/%Y %H:%M", date_column="when")
    assert (manifest.date_format, manifest.date_column) == ("%d/%m/%Y %H:%M", "when")
    written = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert (written["date_format"], written["date_column"]) == ("%d/%m/%Y %H:%M", "when")
    assert manifest.ticker_stats[0].first_time == int(
        np.datetime64("1986-03-01T09:00", "ns").astype(np.int64))
    data = quarnel.get_dataset(tmp_path / "out" / "manifest.json", seed=0)
    assert data.X.shape == (16, 4, 2)
    # Inputs are the open and close columns, not the date column.
    raw = np.array([[1 + i, 100 + i] for i in range(20)], dtype=np.float64)
    first = min(range(16), key=lambda w: data.meta[w].start_row)
    scalers = [quarnel.get_feature_scaler(manifest, "A", c) for c in ("open", "close")]
    restored = [[quarnel.inverse_transform_value(s, float(v)) for s, v in zip(scalers, row)]
                for row in data.X[first]]
    np.testing.assert_allclose(restored, raw[:4], rtol=1e-5)


def test_default_config_records_no_date_settings(in_dir, tmp_path):
    write_csv(in_dir / "A.csv", "Date,open,close", half_hourly(10, "%Y-%m-%d %H:%M:%S"))
    build(in_dir, tmp_path / "out")
    written = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert "date_format" not in written and "date_column" not in written
    assert "skipped_tickers" not in written


@pytest.mark.parametrize(("kw", "message"), [
    ({"date_format": "%Y-%Q"}, "Unknown directive '%Q'"),
    ({"date_format": "%H:%M"}, "needs a year, a month and a day"),
    ({"date_column": ""}, "^date_column cannot be empty$"),
], ids=["unknown_directive", "no_date", "empty_column"])
def test_bad_date_settings_are_refused_by_create_config(in_dir, tmp_path, kw, message):
    with pytest.raises(RuntimeError, match=message):
        quarnel.create_config(in_dir, tmp_path / "out", ["close"], 2, 1, **kw)


@pytest.mark.parametrize(("header", "hint"), [
    ("date,open,close", "(found 'date'; pass date_column='date')"),
    ("Date;open;close", "the file looks ';'-separated"),
    ("Date\topen\tclose", "the file looks tab-separated"),
], ids=["case", "semicolon", "tab"])
def test_header_message_says_what_it_found(in_dir, tmp_path, header, hint):
    sep = ";" if ";" in header else "\t" if "\t" in header else ","
    write_csv(in_dir / "A.csv", header, [sep.join(["2021-01-01", "1", "2"])])
    with pytest.raises(RuntimeError) as failure:
        build(in_dir, tmp_path / "out", seq=1)
    text = str(failure.value)
    assert text.startswith("Failed processing ticker A: CSV must have header with first column "
                           "'Date' (")
    assert hint in text


def test_missing_column_names_the_columns_and_the_closest(in_dir, tmp_path):
    write_csv(in_dir / "A.csv", "Date,close,volume", ["2021-01-01,1,2"])
    with pytest.raises(RuntimeError) as failure:
        build(in_dir, tmp_path / "out", features=("Close",), seq=1)
    assert str(failure.value) == ("Failed processing ticker A: Feature column not found in CSV: "
                                  "Close (columns: Date, close, volume; closest: 'close')")


def test_ticker_without_rows_before_fit_end_fails(in_dir, tmp_path):
    write_csv(in_dir / "A.csv", "Date,open,close", half_hourly(10, "%Y-%m-%d %H:%M:%S"))
    with pytest.raises(RuntimeError, match="^Failed processing ticker A: No row before fit_end"):
        build(in_dir, tmp_path / "out", fit_end="2009-06")


def test_unparseable_cells_are_counted_and_warned(in_dir, tmp_path):
    rows = [f"2021-01-{d:02d},{d},{d},{v}" for d, v in
            zip(range(1, 11), ['"1,371,330,506"', "NA", "12", "n/a", "abc", "", "-", "7", "#N/A",
                               "null"])]
    write_csv(in_dir / "A.csv", "Date,open,close,volume", rows)
    with pytest.warns(RuntimeWarning) as caught:
        manifest = build(in_dir, tmp_path / "out", seq=2)
    messages = [str(w.message) for w in caught]
    assert messages == ["Cells that are not numbers were read as NaN (ticker column: count): "
                        "A volume: 2 (first '1,371,330,506')"]
    stats = manifest.ticker_stats[0]
    assert stats.unparseable_cells == {"volume": 2}
    assert stats.first_unparseable == {"volume": "1,371,330,506"}
    reread = quarnel.get_dataset(tmp_path / "out" / "manifest.json", seed=0).X  # loads quietly
    assert reread.shape[0] == manifest.total_windows


def test_duplicate_timestamps_warn_with_ticker_and_count(in_dir, tmp_path):
    write_csv(in_dir / "A.csv", "Date,open,close",
              ["2021-01-01,1,1", "2021-01-01,2,2", "2021-01-02,3,3", "2021-01-02,4,4"])
    with pytest.warns(RuntimeWarning, match=r"^Rows with the same timestamp as the row before "
                                            r"\(ticker: count\): A: 2; the first in A: "
                                            r"2021-01-01T00:00:00Z \(lines 2, 3\), "
                                            r"2021-01-02T00:00:00Z \(lines 4, 5\); "):
        build(in_dir, tmp_path / "out", seq=1)


def test_entries_that_are_not_read_are_named_once(in_dir, tmp_path):
    write_csv(in_dir / "A.csv", "Date,open,close", half_hourly(10, "%Y-%m-%d %H:%M:%S"))
    (in_dir / "notes.txt").write_text("x")
    (in_dir / ".hidden").write_text("x")
    (in_dir / "sub").mkdir()
    with pytest.warns(RuntimeWarning) as caught:
        build(in_dir, in_dir / "out")  # the build's own output directory is not named
    assert len(caught) == 1
    text = str(caught[0].message)
    assert text.startswith("Entries of the input directory that are not ticker CSV files were "
                           "not read: ")
    assert sorted(text.split(": ", 1)[1].split(", ")) == [".hidden", "notes.txt", "sub"]


def test_on_error_skip_leaves_out_failing_tickers(in_dir, tmp_path, capfd):
    for t in ("A", "C"):
        write_csv(in_dir / f"{t}.csv", "Date,open,close", half_hourly(10, "%Y-%m-%d %H:%M:%S"))
    write_csv(in_dir / "B.csv", "Date,open,close", ["2021-02-30,1,1"])
    with pytest.raises(RuntimeError, match="^Failed processing ticker B: "):
        build(in_dir, tmp_path / "failed")
    cfg = quarnel.create_config(in_dir, tmp_path / "out", ["open", "close"], 4, 1,
                                target_column="close")
    with pytest.warns(RuntimeWarning, match=r"^Tickers skipped because they failed: B \(Failed "
                                            r"to parse Date cell: '2021-02-30'"):
        manifest = quarnel.build_dataset(cfg, thread_count=2, on_error="skip")
    assert "Tickers skipped:   1\n" in capfd.readouterr().out
    assert sorted(s.ticker for s in manifest.ticker_stats) == ["A", "C"]
    assert manifest.total_tickers == 2 and manifest.total_windows == 2 * 6
    assert [t for t, _ in manifest.skipped_tickers] == ["B"]
    written = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert [s["ticker"] for s in written["skipped_tickers"]] == ["B"]
    assert quarnel.get_dataset(tmp_path / "out" / "manifest.json", seed=0).X.shape[0] == 12
    with pytest.raises(ValueError, match="^on_error must be 'fail' or 'skip', not 'ignore'$"):
        quarnel.build_dataset(cfg, on_error="ignore")


def test_cli_build_takes_the_time_and_selection_options(in_dir, tmp_path):
    rows = [f"{i},{(i % 28) + 1:02d}.03.1986,{100 + i}" for i in range(20)]
    for t in ("aaa", "bbb"):
        write_csv(in_dir / f"{t}.csv", "open,Day,close", rows)
    write_csv(in_dir / "bad.csv", "open,Day,close", ["1,30.02.1986,1"])
    out = tmp_path / "out"
    done = subprocess.run(
        [QUARNEL, "build", in_dir, out, "--features", "open,close", "--seq-length", "3",
         "--horizon", "1", "--target", "close", "--date-format", "%d.%m.%Y", "--date-column",
         "Day", "--fit-end", "1986-03-10", "--target-alignment", "window_start", "--tickers",
         "aaa,bad", "--on-error", "skip", "--quiet"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "skipped ticker BAD: Failed to parse Date cell: '30.02.1986'" in done.stderr
    written = json.loads((out / "manifest.json").read_text())
    assert [s["ticker"] for s in written["ticker_stats"]] == ["AAA"]
    assert written["fit_end"] == int(np.datetime64("1986-03-10", "ns").astype(np.int64))
    assert written["target_alignment"] == "window_start"
    assert (written["date_format"], written["date_column"]) == ("%d.%m.%Y", "Day")


@pytest.mark.parametrize(("option", "value", "message"), [
    ("--fit-end", "soon", "--fit-end is not a date or time: 'soon'"),
    ("--target-alignment", "later", "unknown target alignment 'later'"),
    ("--on-error", "ignore", "--on-error must be 'fail' or 'skip', not 'ignore'"),
    ("--date-format", "%Q", "Unknown directive '%Q'"),
], ids=["fit_end", "alignment", "on_error", "date_format"])
def test_cli_build_refuses_bad_option_values(in_dir, tmp_path, option, value, message):
    write_csv(in_dir / "A.csv", "Date,open,close", ["2021-01-01,1,1"])
    done = subprocess.run(
        [QUARNEL, "build", in_dir, tmp_path / "out", "--features", "open", "--seq-length", "1",
         "--horizon", "1", option, value], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert message in done.stderr
