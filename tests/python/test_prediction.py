"""The prediction set: each ticker's newest window at or before a time, checked against a NumPy
reading and scaling of the CSV files, against get_dataset's windows, from the row store, and as
a WindowDataset method."""

import datetime as dt
import pickle
import shutil

import numpy as np
import pandas as pd
import pytest

import quarnel

# Rows per ticker: AAA and BBB have training windows, CCC only a prediction window
# (SEQ <= 6 < SEQ + HORIZON), DDD neither.
ROWS = {"AAA": 40, "BBB": 23, "CCC": 6, "DDD": 3}
SEQ, HORIZON = 5, 2
FEATURES = ["volume", "open"]
COLUMNS = ["Date", "open", "close", "volume"]
T0, STEP = 1_700_000_000, 3_600  # seconds


def ns(row):
    """The time of row `row` (in time order) of every ticker, in nanoseconds."""
    return (T0 + row * STEP) * 10**9


def make_inputs(in_dir):
    rng = np.random.default_rng(5)
    in_dir.mkdir(parents=True, exist_ok=True)
    for t, (ticker, n) in enumerate(ROWS.items()):
        rows = [f"{T0 + r * STEP},{rng.normal(50, 9):.6f},{rng.normal(50, 9):.6f},"
                f"{rng.integers(1, 10**6)}" for r in range(n)]
        if t % 2 == 1:
            rows.reverse()  # out of time order: the build sorts it
        (in_dir / f"{ticker.lower()}.csv").write_text("\n".join([",".join(COLUMNS), *rows]) + "\n")
    return in_dir


def build(in_dir, out_dir, kind=quarnel.ScalerKind.Standard, store=False):
    config = quarnel.create_config(in_dir, out_dir, FEATURES, SEQ, HORIZON, target_column="close",
                                   scaler_kind=kind, store_rows=store)
    return quarnel.build_dataset(config, thread_count=2, verbose=False)


def guarded(spread):
    return 1.0 if abs(spread) < 1e-12 else spread


def scale(values, params):
    """The scaled values of a float64 column, worked out in float64 from the fitted statistics."""
    s = params.stats
    kind = params.kind
    if kind == quarnel.ScalerKind.Standard:
        out = (values - s.mean) / guarded(s.std)
    elif kind == quarnel.ScalerKind.ZeroStandard:
        out = values / guarded(s.std)
    elif kind == quarnel.ScalerKind.MinMax:
        out = (values - s.min) / guarded(s.max - s.min)
    elif kind == quarnel.ScalerKind.Robust:
        out = (values - s.median) / guarded(s.iqr)
    else:
        raise AssertionError(f"no oracle for {kind}")
    if params.clip_lo is not None:
        out = np.where(out < params.clip_lo, params.clip_lo, out)
    if params.clip_hi is not None:
        out = np.where(out > params.clip_hi, params.clip_hi, out)
    return out


def oracle(in_dir, manifest, ticker, as_of=None):
    """(window float32 (SEQ, features) or None, rows at or before as_of, times) of one ticker,
    from its CSV file read by NumPy."""
    data = np.loadtxt(in_dir / f"{ticker.lower()}.csv", delimiter=",", skiprows=1, ndmin=2)
    data = data[np.argsort(data[:, 0], kind="stable")]
    times = data[:, 0].astype(np.int64) * 10**9
    rows = len(times) if as_of is None else int(np.searchsorted(times, as_of, side="right"))
    if rows < SEQ:
        return None, rows, times
    window = data[rows - SEQ:rows]
    columns = [scale(window[:, COLUMNS.index(f)],
                     quarnel.get_feature_scaler(manifest, ticker, f).params) for f in FEATURES]
    return np.stack(columns, axis=1).astype(np.float32), rows, times


def same_bits(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def window_names(p):
    return [p.tickers[code] for code in p.ticker]


def check_against_oracle(p, in_dir, manifest, as_of):
    order = [s.ticker for s in manifest.ticker_stats]
    ready, short = [], {}
    for ticker in order:
        window, rows, times = oracle(in_dir, manifest, ticker, as_of)
        if window is None:
            short[ticker] = rows
            continue
        ready.append(ticker)
        w = len(ready) - 1
        assert same_bits(p.X[w], window), ticker
        assert p.end_row[w] == rows - 1
        assert p.last_time[w] == np.datetime64(int(times[rows - 1]), "ns")
    assert window_names(p) == ready
    assert p.tickers == sorted(order)
    assert p.short_tickers == short
    assert p.X.shape == (len(ready), SEQ, len(FEATURES)) and len(p) == len(ready)


KINDS = [quarnel.ScalerKind.Standard, quarnel.ScalerKind.ZeroStandard, quarnel.ScalerKind.MinMax,
         quarnel.ScalerKind.Robust]


@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
def test_windows_equal_a_numpy_reading_and_scaling_of_the_csv_files(tmp_path, kind):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "out", kind)
    # The last rows; on row 4 (CCC and DDD short); between rows 20 and 21; before every row.
    for as_of in [None, ns(4), ns(20) + 1, ns(0) - 1]:
        p = quarnel.get_prediction_windows(manifest, as_of=as_of)
        assert p.X.dtype == np.float32 and p.ticker.dtype == np.int32
        assert p.end_row.dtype == np.int64 and p.last_time.dtype == np.dtype("datetime64[ns]")
        check_against_oracle(p, in_dir, manifest, as_of)


def test_a_window_equals_the_loaded_window_that_ends_on_the_same_row(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "out", quarnel.ScalerKind.Robust)
    ds = quarnel.get_dataset(manifest, seed=0, shuffle=False)
    meta = ds.meta_arrays()
    names = np.array(meta["tickers"])[meta["ticker"]]
    checked = 0
    for ticker in ("AAA", "BBB"):
        # The ticker's last training window, and one in the middle.
        for a in np.flatnonzero(names == ticker)[[-1, 3]]:
            as_of = meta["end_time"][a]
            p = quarnel.get_prediction_windows(manifest, as_of=as_of, tickers=[ticker])
            assert window_names(p) == [ticker]
            assert p.end_row[0] == meta["end_row"][a] and p.last_time[0] == as_of
            assert same_bits(p.X[0], ds.X[a])
            checked += 1
    assert checked == 4


def test_as_of_takes_every_form_of_a_time(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "out")
    when = ns(17) + 30 * 60 * 10**9  # between rows 17 and 18
    expected = quarnel.get_prediction_windows(manifest, as_of=when)
    assert sorted(expected.end_row) == [5, 17, 17]
    moment = dt.datetime.fromtimestamp(when / 1e9, dt.timezone.utc)
    forms = [moment, moment.replace(tzinfo=None), moment.isoformat(),
             np.datetime64(when, "ns"), np.datetime64(when // 10**9, "s"), pd.Timestamp(when),
             np.int64(when)]
    for form in forms:
        p = quarnel.get_prediction_windows(manifest, as_of=form)
        assert same_bits(p.X, expected.X) and same_bits(p.end_row, expected.end_row), form
    with pytest.raises(TypeError, match="as_of"):
        quarnel.get_prediction_windows(manifest, as_of=1.5)
    with pytest.raises(ValueError, match="as_of"):
        quarnel.get_prediction_windows(manifest, as_of="not a time")


def test_the_row_store_gives_the_csv_files_windows_without_them(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    build(in_dir, tmp_path / "csv")
    build(in_dir, tmp_path / "store", store=True)
    times = [None, ns(12), ns(2)]
    expected = [quarnel.get_prediction_windows(tmp_path / "csv" / "manifest.json", as_of=t)
                for t in times]
    shutil.rmtree(in_dir)
    for as_of, want in zip(times, expected):
        got = quarnel.get_prediction_windows(tmp_path / "store" / "manifest.json", as_of=as_of)
        assert same_bits(got.X, want.X) and got.tickers == want.tickers
        for name in ("ticker", "last_time", "end_row"):
            assert same_bits(getattr(got, name), getattr(want, name)), name
        assert got.short_tickers == want.short_tickers


def test_short_tickers_are_reported_and_none_ready_is_an_empty_set(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "out")
    p = quarnel.get_prediction_windows(manifest)
    assert p.short_tickers == {"DDD": 3}
    assert p.tickers == ["AAA", "BBB", "CCC", "DDD"]
    assert sorted(window_names(p)) == ["AAA", "BBB", "CCC"]
    before = quarnel.get_prediction_windows(manifest, as_of=ns(0) - 1)
    assert before.X.shape == (0, SEQ, len(FEATURES)) and before.X.dtype == np.float32
    assert len(before) == 0 and before.tickers == p.tickers and before.end_row.shape == (0,)
    assert before.short_tickers == {t: 0 for t in ROWS}
    assert "n_windows=0" in repr(before) and "X=(0, 5, 2)" in repr(before)


def test_the_window_dataset_method_equals_the_function_over_its_tickers(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "out")
    path = tmp_path / "out" / "manifest.json"
    for tickers in (None, ["BBB", "DDD"]):
        wd = quarnel.open_dataset(path, tickers=tickers, seed=1)
        for as_of in (None, "2023-11-15T12:00:00"):
            got = wd.get_prediction_windows(as_of=as_of)
            want = quarnel.get_prediction_windows(manifest, as_of=as_of, tickers=tickers)
            assert same_bits(got.X, want.X) and got.tickers == want.tickers
            assert same_bits(got.last_time, want.last_time)
            assert got.short_tickers == want.short_tickers
    assert wd.get_prediction_windows().short_tickers == {"DDD": 3}
    assert window_names(wd.get_prediction_windows()) == ["BBB"]


def drop_scalers(manifest, in_dir):
    # BBB without the scaler of its feature "volume".
    for stats in manifest.ticker_stats:
        if stats.ticker == "BBB":
            stats.feature_scalers = [f for f in stats.feature_scalers if f.feature != "volume"]


DAMAGE = {
    "csv file removed": lambda manifest, in_dir: (in_dir / "bbb.csv").unlink(),
    "csv file changed": lambda manifest, in_dir: (in_dir / "aaa.csv").write_text(
        (in_dir / "aaa.csv").read_text() + "\n"),
    "scaler missing": drop_scalers,
}


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
def test_a_damaged_dataset_fails_as_get_dataset_does(tmp_path, damage):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "out")
    damage(manifest, in_dir)
    with pytest.raises(quarnel.Error) as load:
        quarnel.get_dataset(manifest)
    with pytest.raises(quarnel.Error) as predicted:
        quarnel.get_prediction_windows(manifest)
    assert type(predicted.value) is type(load.value)
    assert str(predicted.value) == str(load.value)


def test_x_owns_its_memory_and_the_set_pickles(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "out")
    p = quarnel.get_prediction_windows(manifest)
    x = p.X
    del p
    assert x.shape == (3, SEQ, len(FEATURES)) and np.isfinite(x).all()
    p = quarnel.get_prediction_windows(manifest)
    again = pickle.loads(pickle.dumps(p))
    assert same_bits(again.X, p.X) and again.tickers == p.tickers
    assert again.short_tickers == p.short_tickers and same_bits(again.ticker, p.ticker)


def test_stride_and_horizon_leave_the_prediction_set_alone(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    build(in_dir, tmp_path / "plain")
    config = quarnel.create_config(in_dir, tmp_path / "strided", FEATURES, SEQ, HORIZON + 3,
                                   target_column="close", window_stride=4)
    quarnel.build_dataset(config, thread_count=2, verbose=False)
    for as_of in (None, ns(9)):
        want = quarnel.get_prediction_windows(tmp_path / "plain" / "manifest.json", as_of=as_of)
        got = quarnel.get_prediction_windows(tmp_path / "strided" / "manifest.json", as_of=as_of)
        assert same_bits(got.X, want.X) and same_bits(got.end_row, want.end_row)
        assert got.short_tickers == want.short_tickers


def test_progress_counts_the_tickers(tmp_path):
    in_dir = make_inputs(tmp_path / "in")
    manifest = build(in_dir, tmp_path / "out")
    seen = []
    quarnel.get_prediction_windows(manifest, progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1] == (len(ROWS), len(ROWS))


def test_a_ticker_whose_windows_max_gap_dropped_still_gets_its_prediction_window(tmp_path):
    """Every gap between GAPPY's rows is over max_gap, so it has no training window; its
    newest rows still make its prediction window, alone or beside a ticker with windows."""
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    for ticker, step in (("GAPPY", 3 * STEP), ("STEADY", STEP)):
        lines = ["Date,open,close,volume"]
        lines += [f"{T0 + step * r},{100 + r},{101 + r},{1000 + r}" for r in range(12)]
        (in_dir / f"{ticker}.csv").write_text("\n".join(lines) + "\n")
    config = quarnel.create_config(in_dir, tmp_path / "out", FEATURES, SEQ, HORIZON,
                                   target_column="close", max_gap=2 * STEP * 10**9)
    manifest = quarnel.build_dataset(config, 1, False)
    assert {s.ticker: s.windows_created for s in manifest.ticker_stats}["GAPPY"] == 0
    path = tmp_path / "out" / "manifest.json"
    for tickers, expected in ((["GAPPY"], ["GAPPY"]), (None, ["GAPPY", "STEADY"])):
        got = quarnel.get_prediction_windows(path, tickers=tickers)
        assert sorted(window_names(got)) == expected and len(got) == len(expected)
        names = [got.tickers[code] for code in got.ticker]
        assert got.end_row[names.index("GAPPY")] == 11
