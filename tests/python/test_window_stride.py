"""The window stride and windows left out for gaps: the windows a build keeps, checked against a
NumPy oracle on trading calendars (weekends, holidays, a closure, a long halt); loads, verify,
shards, the command line, and defaults that leave every file as it was."""

import datetime as dt
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quarnel

QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"
DAY = 86_400 * 10**9
SEQ = 5
HORIZON = 3


def business_days(start: str, end: str, closed: list[tuple[str, str]]) -> np.ndarray:
    """Weekdays from start to end (inclusive) at 16:00 UTC, without the closed date ranges."""
    days = np.arange(np.datetime64(start, "D"), np.datetime64(end, "D") + np.timedelta64(1, "D"))
    keep = np.is_busday(days)
    for first, last in closed:
        keep &= ~((days >= np.datetime64(first)) & (days <= np.datetime64(last)))
    return days[keep].astype("datetime64[ns]").astype(np.int64) + 16 * 3600 * 10**9


CALENDARS = {
    # A Monday holiday (Friday to Tuesday: 4 days, not more), a Tuesday holiday, a four-day
    # closure (Friday to Friday: 7 days) and a three-month halt.
    "HALT": business_days("2023-01-02", "2024-09-30",
                          [("2023-05-29", "2023-05-29"), ("2023-07-04", "2023-07-04"),
                           ("2023-09-11", "2023-09-14"), ("2024-02-01", "2024-04-30")]),
    # Only the four-day closure, at another time.
    "CLOSE": business_days("2023-03-01", "2024-03-29", [("2023-12-25", "2023-12-28")]),
    # Weekends only.
    "PLAIN": business_days("2023-06-01", "2023-12-29", []),
}


@pytest.fixture(scope="module")
def calendar_dir(tmp_path_factory) -> pathlib.Path:
    d = tmp_path_factory.mktemp("calendars")
    rng = np.random.default_rng(11)
    for ticker, times in CALENDARS.items():
        values = np.round(100 + np.cumsum(rng.normal(0, 1, (len(times), 2)), axis=0), 4)
        stamps = times.astype("datetime64[ns]").astype("datetime64[s]")
        lines = ["Date,open,close"]
        lines += [f"{s}Z,{v[0]!r},{v[1]!r}" for s, v in zip(stamps.astype(str), values.tolist())]
        (d / f"{ticker}.csv").write_text("\n".join(lines) + "\n")
    return d


def oracle(times: np.ndarray, alignment, has_target: bool, stride: int, max_gap_ns):
    """The start rows a build keeps, and the windows it drops for gaps, from the timestamps."""
    starts = np.arange(len(times) - SEQ - HORIZON + 1)
    if max_gap_ns is None:
        gap_free = starts
    else:
        broken = np.concatenate([[0], np.cumsum(np.diff(times) > max_gap_ns)])
        if not has_target:
            last = starts + SEQ - 1
        elif alignment == quarnel.TargetAlignment.AfterWindow:
            last = starts + SEQ + HORIZON - 1
        else:
            last = starts + max(SEQ, HORIZON) - 1
        gap_free = starts[broken[last] == broken[starts]]
    kept = gap_free[::-1][::stride][::-1]
    return kept, len(starts) - len(gap_free)


def build(in_dir, out_dir, alignment=quarnel.TargetAlignment.AfterWindow, target="close", **kw):
    cfg = quarnel.create_config(in_dir, out_dir, ["open", "close"], SEQ, HORIZON,
                                target_column=target, target_alignment=alignment, **kw)
    return quarnel.build_dataset(cfg, thread_count=2, verbose=False)


def starts_by_ticker(ds) -> dict[str, np.ndarray]:
    meta = ds.meta_arrays()
    names = np.asarray(meta["tickers"])[meta["ticker"]]
    return {t: meta["start_row"][names == t] for t in CALENDARS}


# Without a target the alignment places nothing, so one layout stands for both.
@pytest.mark.parametrize(("alignment", "target"), [
    (quarnel.TargetAlignment.AfterWindow, "close"),
    (quarnel.TargetAlignment.WindowStart, "close"),
    (quarnel.TargetAlignment.AfterWindow, None),
])
@pytest.mark.parametrize(("stride", "max_gap", "max_gap_ns"), [
    (1, "4D", 4 * DAY),
    (3, "4D", 4 * DAY),
    (4, None, None),
    (2, dt.timedelta(days=3, hours=12), 84 * 3600 * 10**9),
    # Three days: a weekend is no gap, a Monday holiday is.
    (5, 3 * DAY, 3 * DAY),
])
def test_kept_windows_are_the_oracles(calendar_dir, tmp_path, alignment, target, stride, max_gap,
                                      max_gap_ns):
    manifest = build(calendar_dir, tmp_path / "out", alignment, target, window_stride=stride,
                     max_gap=max_gap)
    ds = quarnel.get_dataset(tmp_path / "out" / "manifest.json", shuffle=False, thread_count=2)
    got = starts_by_ticker(ds)
    for ticker, times in CALENDARS.items():
        kept, dropped = oracle(times, alignment, target is not None, stride, max_gap_ns)
        np.testing.assert_array_equal(got[ticker], kept, err_msg=ticker)
        stats = manifest.find_stats(ticker)
        assert stats.windows_created == len(kept)
        assert stats.windows_dropped_for_gaps == (None if max_gap is None else dropped)
    # The newest gap-free window is always kept.
    unstrided, _ = oracle(CALENDARS["HALT"], alignment, target is not None, 1, max_gap_ns)
    assert got["HALT"][-1] == unstrided[-1]
    assert manifest.window_stride == stride and manifest.max_gap == max_gap_ns
    doc = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert doc.get("window_stride") == (stride if stride != 1 else None)
    assert doc.get("max_gap") == max_gap_ns


def test_four_days_keeps_the_long_weekend_and_drops_the_closure_and_the_halt(calendar_dir,
                                                                            tmp_path, capfd):
    """What the oracle says, told by the rows' dates: no kept window holds a gap over 4 days,
    a window across the Monday holiday is kept, and every window across the closure is not."""
    cfg = quarnel.create_config(calendar_dir, tmp_path / "out", ["open", "close"], SEQ, HORIZON,
                                target_column="close", max_gap="4D")
    manifest = quarnel.build_dataset(cfg, thread_count=1, verbose=True)
    stats = manifest.find_stats("HALT")
    assert (f"  [HALT] Created {stats.windows_created} windows "
            f"({stats.windows_dropped_for_gaps} across a gap left out)\n") in capfd.readouterr().out
    # The closure and the halt: 7 windows each of 8 rows reach across them.
    assert stats.windows_dropped_for_gaps == 2 * (SEQ + HORIZON - 1)
    ds = quarnel.get_dataset(tmp_path / "out" / "manifest.json", shuffle=False, thread_count=2)
    meta = ds.meta_arrays()
    names = np.asarray(meta["tickers"])[meta["ticker"]]
    times = CALENDARS["HALT"]
    starts = meta["start_row"][names == "HALT"]
    spans = [times[s:s + SEQ + HORIZON] for s in starts]
    assert max(np.diff(span).max() for span in spans) == 4 * DAY
    closure = int(np.searchsorted(times, np.datetime64("2023-09-15", "ns").astype(np.int64)))
    halt = int(np.searchsorted(times, np.datetime64("2024-05-01", "ns").astype(np.int64)))
    for gap_row in (closure, halt):
        assert not np.any((starts < gap_row) & (starts + SEQ + HORIZON > gap_row))
    # Windows on both sides of the halt remain.
    assert starts.min() < halt <= starts.max()
    holiday = int(np.searchsorted(times, np.datetime64("2023-05-30", "ns").astype(np.int64)))
    assert np.any((starts < holiday) & (starts + SEQ + HORIZON > holiday))


@pytest.mark.parametrize("settings", [dict(window_stride=3),
                                      dict(window_stride=2, max_gap="4D"),
                                      dict(max_gap="72h")])
def test_get_dataset_and_open_dataset_agree_and_verify_accepts(calendar_dir, tmp_path, settings):
    build(calendar_dir, tmp_path / "out", **settings)
    path = tmp_path / "out" / "manifest.json"
    for kw in (dict(shuffle=False), dict(seed=5, percentage=0.6)):
        ds = quarnel.get_dataset(path, thread_count=2, **kw)
        wd = quarnel.open_dataset(path, thread_count=2, **kw)
        whole = wd.to_dataset()
        assert ds.X.tobytes() == whole.X.tobytes() and ds.Y.tobytes() == whole.Y.tobytes()
        batch = wd.take(np.arange(len(wd)))
        assert ds.X.tobytes() == batch.X.tobytes() and ds.Y.tobytes() == batch.Y.tobytes()
        np.testing.assert_array_equal(ds.meta_arrays()["start_row"],
                                      wd.meta_arrays()["start_row"])
    done = subprocess.run([QUARNEL, "verify", tmp_path / "out"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_strided_windows_are_a_subset_with_the_same_values(calendar_dir, tmp_path):
    build(calendar_dir, tmp_path / "all")
    build(calendar_dir, tmp_path / "strided", window_stride=7)
    every = quarnel.get_dataset(tmp_path / "all" / "manifest.json", shuffle=False, thread_count=2)
    some = quarnel.get_dataset(tmp_path / "strided" / "manifest.json", shuffle=False,
                               thread_count=2)
    keys = lambda ds: list(zip(ds.meta_arrays()["ticker"].tolist(),
                               ds.meta_arrays()["start_row"].tolist()))
    position = {key: i for i, key in enumerate(keys(every))}
    rows = [position[key] for key in keys(some)]
    np.testing.assert_array_equal(some.X, every.X[rows])
    np.testing.assert_array_equal(some.Y, every.Y[rows])
    for ticker, times in CALENDARS.items():
        assert some.meta_arrays()["start_row"][-1] >= 0
        n = len(times) - SEQ - HORIZON + 1
        assert starts_by_ticker(some)[ticker][-1] == n - 1
        assert len(starts_by_ticker(some)[ticker]) == (n - 1) // 7 + 1


def test_defaults_write_what_they_wrote_before(calendar_dir, tmp_path):
    build(calendar_dir, tmp_path / "a")
    build(calendar_dir, tmp_path / "b", window_stride=1, max_gap=None)
    for name in [f"{t}_windows.parquet" for t in CALENDARS]:
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()
    docs = [json.loads((tmp_path / d / "manifest.json").read_text()) for d in "ab"]
    for doc in docs:
        assert "window_stride" not in doc and "max_gap" not in doc
        assert all("windows_dropped_for_gaps" not in s for s in doc["ticker_stats"])
    # A max_gap nothing exceeds keeps the same windows in the same bytes.
    build(calendar_dir, tmp_path / "c", max_gap="52W")
    for name in [f"{t}_windows.parquet" for t in CALENDARS]:
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "c" / name).read_bytes()


@pytest.mark.parametrize(("kw", "error", "message"), [
    (dict(window_stride=0), quarnel.ConfigError, "window_stride must be at least 1"),
    (dict(window_stride=-2), quarnel.ConfigError, "window_stride must be at least 1"),
    (dict(max_gap="4 days"), quarnel.ConfigError, "max_gap: Invalid duration '4 days'"),
    (dict(max_gap="4d"), quarnel.ConfigError, "unknown unit"),
    (dict(max_gap="0s"), quarnel.ConfigError, "not positive"),
    (dict(max_gap=""), quarnel.ConfigError, "no number"),
    (dict(max_gap=-5), quarnel.ConfigError, "max_gap must be a positive duration"),
    (dict(max_gap=dt.timedelta(0)), quarnel.ConfigError, "max_gap must be a positive duration"),
    (dict(max_gap=True), TypeError, "max_gap is not a duration"),
    (dict(max_gap=1.5), TypeError, "max_gap is not a duration"),
    (dict(max_gap=np.timedelta64("NaT", "ns")), ValueError, "NaT"),
])
def test_create_config_refuses(calendar_dir, tmp_path, kw, error, message):
    with pytest.raises(error, match=message):
        quarnel.create_config(calendar_dir, tmp_path / "o", ["open"], SEQ, HORIZON, **kw)


@pytest.mark.parametrize(("value", "ns"), [
    ("4D", 4 * DAY), ("90min", 5400 * 10**9), ("1h", 3600 * 10**9), ("30s", 30 * 10**9),
    ("2W", 14 * DAY), ("500ms", 5 * 10**8), ("1.5h", 5400 * 10**9), (123, 123),
    (np.int32(7), 7), (dt.timedelta(minutes=90), 5400 * 10**9),
    (np.timedelta64(90, "m"), 5400 * 10**9), (np.timedelta64(3, "ns"), 3),
])
def test_max_gap_forms(calendar_dir, tmp_path, value, ns):
    cfg = quarnel.create_config(calendar_dir, tmp_path / "o", ["open"], SEQ, HORIZON,
                                max_gap=value)
    assert cfg.max_gap == ns and isinstance(value, quarnel.DurationLike)


def test_tampered_stride_fails_the_load_and_verify(calendar_dir, tmp_path):
    build(calendar_dir, tmp_path / "out", window_stride=3)
    path = tmp_path / "out" / "manifest.json"
    doc = json.loads(path.read_text())
    doc["window_stride"] = 2
    path.write_text(json.dumps(doc))
    with pytest.raises(quarnel.DatasetIntegrityError, match="the window walk puts it at row"):
        quarnel.get_dataset(path, thread_count=2)
    done = subprocess.run([QUARNEL, "verify", tmp_path / "out"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode != 0 and "the window walk puts it at row" in done.stdout + done.stderr
    for key, value, message in [("window_stride", 0, "Manifest records window_stride 0"),
                                ("max_gap", -5, "Manifest records max_gap -5 ns"),
                                ("max_gap", 4 * DAY, "not the windows the ticker dropped")]:
        changed = dict(doc, **{key: value})
        path.write_text(json.dumps(changed))
        with pytest.raises(quarnel.DatasetIntegrityError, match=message):
            quarnel.get_dataset(path, thread_count=2)


def test_shards_of_other_strides_or_gaps_do_not_merge(calendar_dir, tmp_path):
    out = tmp_path / "out"

    def shard(ticker, **kw):
        cfg = quarnel.create_config(calendar_dir, out, ["open", "close"], SEQ, HORIZON,
                                    target_column="close", **kw)
        return quarnel.build_dataset(cfg, thread_count=2, verbose=False, tickers=[ticker],
                                     write_manifest=False)

    base = shard("HALT", window_stride=2, max_gap="4D")
    with pytest.raises(quarnel.DatasetIntegrityError, match="differ in window_stride"):
        quarnel.merge_manifests([base, shard("PLAIN", window_stride=3, max_gap="4D")])
    with pytest.raises(quarnel.DatasetIntegrityError, match="differ in max_gap"):
        quarnel.merge_manifests([base, shard("PLAIN", window_stride=2, max_gap="5D")])
    merged = quarnel.merge_manifests(
        [base, shard("PLAIN", window_stride=2, max_gap="4D"),
         shard("CLOSE", window_stride=2, max_gap="4D")])
    assert merged.window_stride == 2 and merged.max_gap == 4 * DAY
    ds = quarnel.get_dataset(out / "manifest.json", shuffle=False, thread_count=2)
    for ticker, times in CALENDARS.items():
        kept, _ = oracle(times, quarnel.TargetAlignment.AfterWindow, True, 2, 4 * DAY)
        np.testing.assert_array_equal(starts_by_ticker(ds)[ticker], kept)


def test_command_line_builds_the_same_dataset_and_info_shows_the_settings(calendar_dir,
                                                                          tmp_path):
    build(calendar_dir, tmp_path / "py", window_stride=3, max_gap="4D")
    done = subprocess.run(
        [QUARNEL, "build", calendar_dir, tmp_path / "cli", "--features", "open,close",
         "--seq-length", str(SEQ), "--horizon", str(HORIZON), "--target", "close",
         "--window-stride", "3", "--max-gap", "4D", "--quiet"],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for name in [f"{t}_windows.parquet" for t in CALENDARS]:
        assert (tmp_path / "py" / name).read_bytes() == (tmp_path / "cli" / name).read_bytes()
    info = subprocess.run([QUARNEL, "info", tmp_path / "cli" / "manifest.json"],
                          capture_output=True, text=True, timeout=120)
    assert "Window stride:    3\n" in info.stdout and "Max gap:          4D\n" in info.stdout
    for args, message in [(["--window-stride", "0"], "--window-stride must be a whole number"),
                          (["--max-gap", "4days"], "--max-gap: Invalid duration '4days'")]:
        bad = subprocess.run(
            [QUARNEL, "build", calendar_dir, tmp_path / "bad", "--features", "open",
             "--seq-length", "2", "--horizon", "1", *args],
            capture_output=True, text=True, timeout=120)
        assert bad.returncode == 2 and message in bad.stderr


def test_gaps_that_leave_no_window_fail_the_build(tmp_path):
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    lines = ["Date,open"] + [f"{2000 + i}-01-03,{i}.5" for i in range(12)]
    (in_dir / "YEARLY.csv").write_text("\n".join(lines) + "\n")
    cfg = quarnel.create_config(in_dir, tmp_path / "out", ["open"], 3, 1, max_gap="30D")
    with pytest.raises(quarnel.ConfigError, match="every window spans a gap longer than max_gap"):
        quarnel.build_dataset(cfg, verbose=False)
