"""What a build does with missing values, rows of equal times and tickers too short for a window:
what it counts and records, what it says, and what each missing= and duplicates= policy keeps.
The oracle test checks whole datasets under every policy; these cases check the words."""

import json
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quarnel

QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"

# Line 1 is the header; line 4 is empty, so the rows after it are one line further down.
AAA = """Date,open,close,volume
2024-01-01,1,10,100
2024-01-02,,11,-1.5

2024-01-03,3,n/a,300
2024-01-04,4,13,abc
2024-01-05,5,14,500
2024-01-06,6,15,600
2024-01-07,7,16,700
"""
# Rows out of time order, with one time twice (lines 3 and 5) and one three times.
BBB = """Date,open,close,volume
2024-01-03,3,12,300
2024-01-01,1,10,100
2024-01-02,2,11,200
2024-01-01,9,90,900
2024-01-04,4,13,400
2024-01-05,5,14,500
2024-01-05,8,80,800
2024-01-05,7,70,700
2024-01-06,6,15,600
"""
# Too short for a window of 3 rows and a horizon of 2.
CCC = """Date,open,close,volume
2024-01-01,1,10,100
2024-01-02,2,11,200
"""


def write(in_dir: pathlib.Path, **files: str) -> pathlib.Path:
    in_dir.mkdir(exist_ok=True)
    for name, text in files.items():
        (in_dir / f"{name}.csv").write_text(text)
    return in_dir


def config(in_dir, out_dir, **kw):
    return quarnel.create_config(
        in_dir, out_dir, ["open", "close", "volume"], 3, 2, target_column="close",
        scaler_kind={"volume": quarnel.ScalerKind.LogStandard}, **kw)


def build(in_dir, out_dir, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        manifest = quarnel.build_dataset(config(in_dir, out_dir, **kw), 1, verbose=False)
    return manifest, [str(w.message) for w in caught]


def test_missing_values_are_counted_per_column_and_recorded(tmp_path):
    in_dir = write(tmp_path / "in", AAA=AAA)
    manifest, said = build(in_dir, tmp_path / "out")
    stats = manifest.ticker_stats[0]
    # open: one empty cell; close: a missing-value token; volume: "abc", and -1.5 under
    # LogStandard.
    assert stats.missing_values == {"open": 1, "close": 1, "volume": 2}
    recorded = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert recorded["ticker_stats"][0]["missing_values"] == {"open": 1, "close": 1, "volume": 2}
    assert "missing" not in recorded and "duplicates" not in recorded
    missing = [m for m in said if m.startswith("Missing values")]
    assert missing == ["Missing values were kept as NaN in 1 ticker (column: values, most first): "
                       "volume: 2, close: 1, open: 1; missing='drop_windows', 'ffill' or 'fail' "
                       "leaves them out, fills or refuses them"]
    # NaN in X as before: the default keeps today's windows.
    ds = quarnel.get_dataset(tmp_path / "out" / "manifest.json")
    assert len(ds) == 7 - 3 - 2 + 1 and np.isnan(ds.X).any()


def test_a_clean_dataset_records_and_says_nothing_new(tmp_path):
    in_dir = write(tmp_path / "in", BBB=BBB.replace("2024-01-01,9", "2023-12-31,9").replace(
        "2024-01-05,8", "2024-01-08,8").replace("2024-01-05,7", "2024-01-09,7"))
    manifest, said = build(in_dir, tmp_path / "out")
    assert said == []
    assert manifest.ticker_stats[0].missing_values == {}
    recorded = json.loads((tmp_path / "out" / "manifest.json").read_text())
    for key in ("missing_values", "rows_dropped_for_missing", "rows_dropped_for_duplicates",
                "windows_dropped_for_missing"):
        assert key not in recorded["ticker_stats"][0]


@pytest.mark.parametrize("text, message", [
    # The first missing cell in file order, past the empty line: line 3, the empty open cell.
    (AAA, "Missing value in column 'open' at line 3 of {path}: empty or a missing-value token"),
    # An unparseable cell is quoted; a LogStandard value at or below -1 is named.
    (AAA.replace("2024-01-02,,", "2024-01-02,2,"),
     "Missing value in column 'volume' at line 3 of {path}: -1.5, at or below -1, which "
     "LogStandard cannot take"),
    (AAA.replace("2024-01-02,,11,-1.5", "2024-01-02,2,11,200").replace("n/a", "12"),
     "Missing value in column 'volume' at line 6 of {path}: 'abc'"),
])
def test_missing_fail_names_ticker_column_line_and_cell(tmp_path, text, message):
    in_dir = write(tmp_path / "in", AAA=text)
    path = in_dir / "AAA.csv"
    with pytest.raises(quarnel.Error) as raised:
        build(in_dir, tmp_path / "out", missing="fail")
    assert str(raised.value) == ("Failed processing ticker AAA: " + message.format(path=path) +
                                 "; missing='keep', 'drop_windows' or 'ffill' builds with it")


def test_missing_fail_counts_lines_of_an_unsorted_file(tmp_path):
    in_dir = write(tmp_path / "in", BBB=BBB.replace("2024-01-05,8,80", "2024-01-05,8,"))
    with pytest.raises(quarnel.Error, match=r"column 'close' at line 8 of "):
        build(in_dir, tmp_path / "out", missing="fail")


def test_drop_windows_leaves_out_every_window_reading_a_missing_value(tmp_path):
    longer = AAA + "".join(f"2024-01-{d:02d},{d},{d + 9},{d}00\n" for d in range(8, 14))
    in_dir = write(tmp_path / "in", AAA=AAA, LONG=longer)
    manifest, said = build(in_dir, tmp_path / "out", missing="drop_windows")
    assert not [m for m in said if m.startswith("Missing values")]
    short, long = manifest.ticker_stats
    # Rows 1, 2 and 3 (from 0) hold missing values: each of AAA's 3 windows reads one of them.
    assert (short.windows_created, short.windows_dropped_for_missing) == (0, 3)
    assert "Tickers without a window (ticker: rows): AAA: 7 rows, every window left out for " \
           "gaps or missing values" in said
    # LONG's windows from rows 0 to 3 read them too; its 5 from row 4 on are clean.
    assert (long.windows_created, long.windows_dropped_for_missing) == (5, 4)
    ds = quarnel.get_dataset(tmp_path / "out" / "manifest.json", seed=0)
    assert len(ds) == long.windows_created
    assert not np.isnan(ds.X).any() and not np.isnan(ds.Y).any()
    assert sorted(ds.meta_arrays()["start_row"].tolist()) == [4, 5, 6, 7, 8]


def test_a_build_whose_every_window_reads_a_missing_value_says_so(tmp_path):
    in_dir = write(tmp_path / "in", AAA=AAA)
    with pytest.raises(quarnel.Error, match=r"^No windows: every window reads a missing value "
                                            r"\(3 windows dropped for missing values\)$"):
        build(in_dir, tmp_path / "out", missing="drop_windows")


def test_ffill_fills_from_the_row_before_and_drops_leading_rows(tmp_path):
    text = "Date,open,close,volume\n2024-01-01,,10,100\n" + "".join(
        f"2024-01-{d:02d},{d},{'' if d == 4 else d + 9},{d}00\n" for d in range(2, 10))
    in_dir = write(tmp_path / "in", AAA=text)
    manifest, said = build(in_dir, tmp_path / "out", missing="ffill", store_rows=True)
    stats = manifest.ticker_stats[0]
    assert stats.rows_dropped_for_missing == 1 and stats.input_rows == 8
    assert stats.missing_values == {"open": 1, "close": 1}
    assert np.load(tmp_path / "out" / "AAA_rows.npy").shape == (8, 3)
    ds = quarnel.get_dataset(tmp_path / "out" / "manifest.json", seed=0)
    raw = ds.inverse_targets(ds.Y)
    # Close from 2024-01-02 on, its missing 2024-01-04 filled with 2024-01-03's 12.
    close = np.array([11, 12, 12, 14, 15, 16, 17, 18], float)
    starts = np.asarray(ds.meta_arrays()["start_row"])
    for i, s in enumerate(starts.tolist()):
        np.testing.assert_allclose(raw[i, :, 0], close[s + 3:s + 5], rtol=1e-5)
    # The CSV path gives the store's bits.
    manifest.store_rows = False
    csv = quarnel.get_dataset(manifest, seed=0)
    assert csv.X.tobytes() == ds.X.tobytes() and csv.Y.tobytes() == ds.Y.tobytes()


def test_a_column_without_a_value_fails_the_build_unless_skipped(tmp_path):
    in_dir = write(tmp_path / "in", AAA=AAA.replace(",10,", ",x,").replace(",11,", ",,")
                   .replace(",13,", ",,").replace(",14,", ",,").replace(",15,", ",,")
                   .replace(",16,", ",,"), BBB=BBB)
    with pytest.raises(quarnel.Error, match=r"^Failed processing ticker AAA: Column 'close' has "
                                            r"no parseable value in .*AAA\.csv \(first "
                                            r"unparseable cell: 'x'\)$"):
        build(in_dir, tmp_path / "out")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        manifest = quarnel.build_dataset(config(in_dir, tmp_path / "out"), 1, verbose=False,
                                         on_error="skip")
    assert [t.ticker for t in manifest.ticker_stats] == ["BBB"]
    assert manifest.skipped_tickers[0][0] == "AAA"


def test_duplicates_keep_warns_with_the_first_times_and_their_lines(tmp_path):
    in_dir = write(tmp_path / "in", BBB=BBB)
    _, said = build(in_dir, tmp_path / "out")
    assert [m for m in said if m.startswith("Rows with the same")] == [
        "Rows with the same timestamp as the row before (ticker: count): BBB: 3; the first in "
        "BBB: 2024-01-01T00:00:00Z (lines 3, 5), 2024-01-05T00:00:00Z (lines 7, 8, 9); "
        "duplicates='first', 'last' or 'fail' keeps one row per time or refuses them"]


@pytest.mark.parametrize("policy, close", [
    ("first", [10, 11, 12, 13, 14, 15]),
    ("last", [90, 11, 12, 13, 70, 15]),
])
def test_duplicates_first_and_last_keep_one_row_per_time(tmp_path, policy, close):
    in_dir = write(tmp_path / "in", BBB=BBB)
    manifest, said = build(in_dir, tmp_path / "out", duplicates=policy, store_rows=True)
    assert not [m for m in said if m.startswith("Rows with the same")]
    stats = manifest.ticker_stats[0]
    assert stats.rows_dropped_for_duplicates == 3 and stats.input_rows == 6
    ds = quarnel.get_dataset(tmp_path / "out" / "manifest.json", seed=0)
    raw = ds.inverse_targets(ds.Y)[:, :, 0]
    starts = np.asarray(ds.meta_arrays()["start_row"]).tolist()
    assert sorted(tuple(raw[i].round(3)) for i in range(len(ds))) == sorted(
        tuple(np.array(close[s + 3:s + 5], float)) for s in starts)
    manifest.store_rows = False
    csv = quarnel.get_dataset(manifest, seed=0)
    assert csv.X.tobytes() == ds.X.tobytes()


def test_duplicates_fail_names_the_times_and_lines(tmp_path):
    in_dir = write(tmp_path / "in", BBB=BBB)
    with pytest.raises(quarnel.Error, match=r"^Failed processing ticker BBB: Rows with the same "
                                            r"time: 2024-01-01T00:00:00Z \(lines 3, 5\), "
                                            r"2024-01-05T00:00:00Z \(lines 7, 8, 9\); "):
        build(in_dir, tmp_path / "out", duplicates="fail")


def test_unknown_policies_are_refused():
    with pytest.raises(quarnel.Error, match="missing must be 'keep', 'drop_windows', 'ffill' or "
                                            "'fail', not 'drop'"):
        quarnel.create_config(None, "out", ["a"], 1, 1, missing="drop")
    with pytest.raises(quarnel.Error, match="duplicates must be 'keep', 'first', 'last' or "
                                            "'fail', not 'mean'"):
        quarnel.create_config(None, "out", ["a"], 1, 1, duplicates="mean")


def test_summary_info_and_verify_state_the_facts(tmp_path):
    in_dir = write(tmp_path / "in", AAA=AAA, BBB=BBB, CCC=CCC)
    out = tmp_path / "out"
    done = subprocess.run([QUARNEL, "build", in_dir, out, "--features", "open,close,volume",
                           "--target", "close", "--seq-length", "3", "--horizon", "2",
                           "--scaler", "standard,volume=log_standard", "--duplicates", "first",
                           "--missing", "drop_windows", "--quiet"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "Missing values:    4 in 1 ticker (missing='drop_windows')\n" in done.stdout
    assert "Without a window:  2 tickers\n" in done.stdout
    info = subprocess.run([QUARNEL, "info", out], capture_output=True, text=True).stdout
    assert "Missing values:   drop_windows\n" in info
    assert "Duplicate times:  first\n" in info
    assert ("Data quality:     Missing values (missing='drop_windows') in 1 ticker: close: 1, "
            "open: 1, volume: 2\n") in info
    assert ("Data quality:     Tickers without a window: AAA: 7 rows, every window left out for "
            "gaps or missing values; CCC: 2 rows, 5 needed\n") in info
    verify = subprocess.run([QUARNEL, "verify", out], capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout
    lines = verify.stdout.splitlines()
    assert lines[0] == f"Dataset is sound: {out}"
    assert "Note: Windows left out for reading a missing value: 3" in lines
    assert "Note: Rows of a repeated time dropped (duplicates='first'): 3" in lines
