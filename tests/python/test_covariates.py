"""Known-ahead inputs: known columns and calendar features on X's last axis and in X_future,
against a NumPy and datetime reading of the CSV files; every load path and the prediction set
bit for bit alike; the configuration's mistakes; shards, pickling and the command line."""

import calendar as pycalendar
import datetime as dt
import json
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import quarnel

QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"
FEATURES = ["close"]
KNOWN = ["event", "holiday"]
CALENDAR = ["minute_of_hour", "hour_of_day", "day_of_week", "day_of_month", "day_of_year",
            "week_of_year", "month_of_year"]
SEQ, HORIZON = 6, 3
UTC = dt.timezone.utc


def hourly(start, hours):
    return [start + dt.timedelta(hours=h) for h in range(hours)]


def every_90_minutes(start, n):
    return [start + dt.timedelta(minutes=90 * k) for k in range(n)]


# Times across a year boundary (2020 has ISO week 53), a leap day, and every hour of the day
# and several minutes of the hour.
TICKER_TIMES = {
    "NEWYEAR": [dt.datetime(2020, 12, 26, tzinfo=UTC) + dt.timedelta(days=d) for d in range(14)],
    "LEAP": every_90_minutes(dt.datetime(2020, 2, 28, 1, 15, tzinfo=UTC), 40),
    "HOURS": hourly(dt.datetime(2021, 6, 30, 0, tzinfo=UTC), 30),
}


@pytest.fixture(scope="module")
def in_dir(tmp_path_factory) -> pathlib.Path:
    d = tmp_path_factory.mktemp("covariates_in")
    rng = np.random.default_rng(5)
    for ticker, times in TICKER_TIMES.items():
        lines = ["Date,close,event,holiday,volume"]
        for k, t in enumerate(times):
            close = 100 + rng.normal()
            lines.append(f"{t.isoformat()},{close!r},{rng.normal(5, 2)!r},{k % 7 == 0:d},"
                         f"{rng.integers(1, 1000)}")
        (d / f"{ticker}.csv").write_text("\n".join(lines) + "\n")
    return d


def build(in_dir, out, store_rows=False, **kwargs):
    settings = dict(target_column="close", known_columns=KNOWN, calendar=CALENDAR)
    settings.update(kwargs)
    config = quarnel.create_config(in_dir, out, FEATURES, SEQ, HORIZON, store_rows=store_rows,
                                   **settings)
    quarnel.build_dataset(config, 2, False)
    return out / "manifest.json"


def calendar_positions(t: dt.datetime):
    """(v, P) of each calendar feature, read from Python's own calendar."""
    iso_year, iso_week, _ = t.isocalendar()
    weeks = dt.date(iso_year, 12, 28).isocalendar()[1]
    days_in_year = 366 if pycalendar.isleap(t.year) else 365
    return [(t.minute, 60), (t.hour, 24), (t.weekday(), 7),
            (t.day - 1, pycalendar.monthrange(t.year, t.month)[1]),
            (t.timetuple().tm_yday - 1, days_in_year), (iso_week - 1, weeks), (t.month - 1, 12)]


def calendar_oracle(times, names=CALENDAR, offset_minutes=0) -> np.ndarray:
    index = [CALENDAR.index(n) for n in names]
    out = []
    for t in times:
        positions = calendar_positions(t + dt.timedelta(minutes=offset_minutes))
        row = []
        for i in index:
            v, period = positions[i]
            angle = 2 * np.pi * v / period
            row += [np.sin(angle), np.cos(angle)]
        out.append(row)
    return np.array(out, dtype=np.float64).astype(np.float32)


def scaled_known(in_dir, path, ticker) -> np.ndarray:
    """The ticker's known columns scaled by its own fitted scalers, as float32 rows."""
    table = np.genfromtxt(in_dir / f"{ticker}.csv", delimiter=",", names=True, dtype=None,
                          encoding="utf-8")
    columns = []
    for name in KNOWN:
        scaler = quarnel.get_feature_scaler(path, ticker, name)
        columns.append([scaler.transform(float(v)) for v in table[name]])
    return np.array(columns, dtype=np.float64).T.astype(np.float32)


def same_bytes(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("store_rows", [False, True], ids=["csv", "row_store"])
def test_known_columns_and_calendar_follow_the_features_and_fill_x_future(in_dir, tmp_path,
                                                                          store_rows):
    path = build(in_dir, tmp_path / "out", store_rows)
    manifest = json.loads(path.read_text())
    assert manifest["known_columns"] == KNOWN and manifest["calendar"] == CALENDAR
    assert "utc_offset_minutes" not in manifest

    ds = quarnel.get_dataset(path, seed=3)
    n_known = len(KNOWN) + 2 * len(CALENDAR)
    assert ds.X.shape == (len(ds), SEQ, 1 + n_known)
    assert ds.X_future.shape == (len(ds), HORIZON, n_known)
    meta = ds.meta_arrays()
    for code, ticker in enumerate(meta["tickers"]):
        known = scaled_known(in_dir, path, ticker)
        cal = calendar_oracle(TICKER_TIMES[ticker])
        rows_of_ticker = np.concatenate([known, cal], axis=1)
        picked = np.flatnonzero(meta["ticker"] == code)
        inputs = meta["start_row"][picked][:, None] + np.arange(SEQ)
        targets = meta["target_start"][picked][:, None] + np.arange(HORIZON)
        assert same_bytes(ds.X[picked, :, 1:1 + len(KNOWN)], known[inputs])
        np.testing.assert_allclose(ds.X[picked, :, 1 + len(KNOWN):], cal[inputs], atol=1e-6)
        np.testing.assert_allclose(ds.X_future[picked], rows_of_ticker[targets], atol=1e-6)

    # Every load path gives the same bits.
    wd = quarnel.open_dataset(path, seed=3)
    whole = wd.to_dataset()
    assert same_bytes(whole.X, ds.X) and same_bytes(whole.X_future, ds.X_future)
    taken = wd.take(np.arange(len(wd))[::-1])
    assert same_bytes(taken.X_future, ds.X_future[::-1]) and same_bytes(taken.X, ds.X[::-1])
    for batch in wd.batches(8, seed=4):
        assert same_bytes(batch.X_future, ds.X_future[batch.index])
        assert same_bytes(batch.X, ds.X[batch.index])
    # One window at a time, as a map-style data set asks for it: x_future comes third.
    for i in range(len(wd)):
        x, y, x_future = wd[i]
        assert same_bytes(x, ds.X[i]) and same_bytes(y, ds.Y[i])
        assert same_bytes(x_future, ds.X_future[i])
    again = pickle.loads(pickle.dumps(batch))
    assert same_bytes(again.X_future, batch.X_future)
    reopened = pickle.loads(pickle.dumps(wd))
    assert same_bytes(reopened.take([0, 5]).X_future, ds.X_future[[0, 5]])

    # inverse_features undoes the known columns' scaling and leaves the calendar values alone.
    back = ds.inverse_features(ds.X[:4], np.arange(4))
    assert same_bytes(back[..., 1 + len(KNOWN):], ds.X[:4, :, 1 + len(KNOWN):].astype(np.float64))
    holiday = back[..., 2]
    assert np.allclose(holiday, np.round(holiday), atol=1e-5)


def test_calendar_reads_the_times_at_the_utc_offset(in_dir, tmp_path):
    names = ["hour_of_day", "day_of_year"]
    path = build(in_dir, tmp_path / "out", known_columns=[], calendar=names,
                 utc_offset_minutes=-330)
    assert json.loads(path.read_text())["utc_offset_minutes"] == -330
    ds = quarnel.get_dataset(path, shuffle=False, tickers=["NEWYEAR"])
    times = TICKER_TIMES["NEWYEAR"]
    cal = calendar_oracle(times, names, offset_minutes=-330)
    meta = ds.meta_arrays()
    inputs = meta["start_row"][:, None] + np.arange(SEQ)
    np.testing.assert_allclose(ds.X[:, :, 1:], cal[inputs], atol=1e-6)
    # 00:00 UTC read at UTC-5:30 is 18:30 the day before.
    assert np.allclose(ds.X[0, 0, 1:3], calendar_oracle([dt.datetime(2020, 12, 25, 18, 30)],
                                                         ["hour_of_day"]), atol=1e-6)


def test_window_start_alignment_and_no_target_leave_x_future_empty(in_dir, tmp_path):
    start = build(in_dir, tmp_path / "start",
                  target_alignment=quarnel.TargetAlignment.WindowStart)
    none = build(in_dir, tmp_path / "none", target_column=None)
    for path in (start, none):
        ds = quarnel.get_dataset(path, seed=1)
        assert ds.X_future.shape == (0, 0, 0)
        assert ds.X.shape[2] == 1 + len(KNOWN) + 2 * len(CALENDAR)
        # The window's own rows hold the known values, scaled, after the features.
        meta = ds.meta_arrays()
        for code, ticker in enumerate(meta["tickers"]):
            picked = np.flatnonzero(meta["ticker"] == code)
            inputs = meta["start_row"][picked][:, None] + np.arange(SEQ)
            known = scaled_known(in_dir, path, ticker)
            assert same_bytes(ds.X[picked, :, 1:1 + len(KNOWN)], known[inputs])
        wd = quarnel.open_dataset(path, seed=1)
        assert wd.take([0, 1]).X_future.shape == (0, 0, 0)
        assert next(iter(wd.batches(4))).X_future.shape == (0, 0, 0)
        x, y = wd[len(wd) - 1]
        assert same_bytes(x, ds.X[-1])
        assert same_bytes(y, ds.Y[-1]) if len(ds.Y) else y.shape == (0, 0)
        assert same_bytes(wd.to_dataset().X, ds.X)


@pytest.mark.parametrize("store_rows", [False, True], ids=["csv", "row_store"])
def test_the_prediction_set_carries_the_known_rows_after_each_window(in_dir, tmp_path,
                                                                     store_rows):
    path = build(in_dir, tmp_path / "out", store_rows)
    times = TICKER_TIMES["HOURS"]
    rows = np.concatenate([scaled_known(in_dir, path, "HOURS"), calendar_oracle(times)], axis=1)
    # The newest window with its whole horizon in the data: the window a load cuts from the
    # same rows, bit for bit, X_future included.
    pred = quarnel.get_prediction_windows(path, as_of=times[-HORIZON - 1], tickers=["HOURS"])
    assert pred.X.shape == (1, SEQ, 1 + 2 + 14) and pred.X_future.shape == (1, HORIZON, 16)
    ds = quarnel.get_dataset(path, shuffle=False, tickers=["HOURS"])
    last = int(np.flatnonzero(ds.meta_arrays()["end_row"] == pred.end_row[0])[0])
    assert same_bytes(ds.X[last], pred.X[0])
    assert same_bytes(ds.X_future[last], pred.X_future[0])
    # Two rows short of the data's end: one row after the window is known, the rest of the
    # horizon lies past the data.
    pred = quarnel.get_prediction_windows(path, as_of=times[-2], tickers=["HOURS"])
    np.testing.assert_allclose(pred.X_future[0, :1], rows[-1:], atol=1e-6)
    assert np.isnan(pred.X_future[0, 1:]).all()
    np.testing.assert_allclose(pred.X[0, :, 1:], rows[len(times) - 1 - SEQ:len(times) - 1],
                               atol=1e-6)
    again = pickle.loads(pickle.dumps(pred))
    assert same_bytes(again.X_future, pred.X_future)


def test_configuration_mistakes_are_named(in_dir, tmp_path):
    cases = [
        (dict(known_columns=["close"]), "Column 'close' is both a feature and a known column"),
        (dict(known_columns=["event", "event"]), "known_columns names column 'event' twice"),
        (dict(target_column="event", known_columns=["event"]),
         "Column 'event' is both a target and a known column"),
        (dict(calendar=["weekday"]), "calendar names 'weekday', which is not a calendar feature"),
        (dict(calendar=["hour_of_day", "hour_of_day"]), "calendar names 'hour_of_day' twice"),
        (dict(calendar=["hour_of_day"], utc_offset_minutes=1440),
         r"utc_offset_minutes must lie within a day either way \(-1439 .. 1439\), got 1440"),
        (dict(utc_offset_minutes=60), "utc_offset_minutes shifts the calendar features"),
        (dict(known_columns=["event"], scaler_kind={"volume": quarnel.ScalerKind.MinMax}),
         "scaler_kind names column 'volume', which is neither a feature, a known nor a target"),
    ]
    for kwargs, message in cases:
        settings = dict(target_column="close")
        settings.update(kwargs)
        with pytest.raises(quarnel.ConfigError, match=message):
            quarnel.create_config(in_dir, tmp_path / "out", FEATURES, SEQ, HORIZON, **settings)
    # A scaler kind of its own for a known column is fine.
    quarnel.create_config(in_dir, tmp_path / "out", FEATURES, SEQ, HORIZON,
                          known_columns=["event"], scaler_kind={"event": quarnel.ScalerKind.MinMax})


def test_a_file_without_a_known_column_fails_the_build_naming_it(in_dir, tmp_path):
    config = quarnel.create_config(in_dir, tmp_path / "out", FEATURES, SEQ, HORIZON,
                                   target_column="close", known_columns=["earnings"])
    with pytest.raises(quarnel.Error, match="Known column not found in CSV: earnings"):
        quarnel.build_dataset(config, 1, False)


def test_shards_must_agree_on_the_known_inputs(in_dir, tmp_path):
    out = tmp_path / "out"
    shards = []
    for tickers, calendar in ((["HOURS"], ["hour_of_day"]), (["LEAP"], ["day_of_week"])):
        config = quarnel.create_config(in_dir, out, FEATURES, SEQ, HORIZON, target_column="close",
                                       calendar=calendar)
        shards.append(quarnel.build_dataset(config, 1, False, tickers=tickers,
                                            write_manifest=False))
    with pytest.raises(quarnel.Error, match="Shard manifests differ in calendar"):
        quarnel.merge_manifests(shards)


def test_the_command_line_builds_and_shows_known_inputs(in_dir, tmp_path):
    out = tmp_path / "out"
    built = subprocess.run(
        [str(QUARNEL), "build", str(in_dir), str(out), "--features", "close", "--seq-length",
         str(SEQ), "--horizon", str(HORIZON), "--target", "close", "--known", "event,holiday",
         "--calendar", "hour_of_day,day_of_week", "--utc-offset", "-300", "--quiet"],
        capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["known_columns"] == KNOWN
    assert manifest["calendar"] == ["hour_of_day", "day_of_week"]
    assert manifest["utc_offset_minutes"] == -300
    info = subprocess.run([str(QUARNEL), "info", str(out)], capture_output=True, text=True)
    assert info.returncode == 0, info.stderr
    assert "Known columns:    event, holiday\n" in info.stdout
    assert "Calendar:         hour_of_day, day_of_week (UTC-300 min)\n" in info.stdout
