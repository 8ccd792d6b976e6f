"""Whole datasets against an independent NumPy recomputation, over random configurations: gaps
and max_gap, window_stride, both target alignments, several and scaled targets, a scaler kind per
column, calendar features at a UTC offset, known columns, static attributes, CSV, gzip, table and row-store sources,
unsorted files, zoned and fractional times, rows of equal times and missing cells under every
duplicates= and missing= policy. Each case also checks that take, wd[i], batches and
to_dataset and the prediction set agree with get_dataset and that an epoch of batches is a permutation.

A failing case names its seed; replay it with QUARNEL_ORACLE_SEED=<seed>."""

import calendar as pycalendar
import datetime as dt
import gzip
import os
import pathlib
import warnings

import numpy as np
import pytest

import quarnel

CALENDAR = ["minute_of_hour", "hour_of_day", "day_of_week", "day_of_month", "day_of_year",
            "week_of_year", "month_of_year"]
KINDS = ["Standard", "ZeroStandard", "LogStandard", "MinMax", "Robust", "None"]
COLUMNS = ["a", "b", "c", "d"]
KNOWN = ["k1", "k2"]
SEEDS = ([int(os.environ["QUARNEL_ORACLE_SEED"])] if "QUARNEL_ORACLE_SEED" in os.environ
         else list(range(20261217, 20261217 + 200)))
SOURCES = ["csv", "gzip", "table", "store"]
MISSING = ["keep", "drop_windows", "ffill", "fail"]
DUPLICATES = ["keep", "first", "last", "fail"]
T0 = 1_577_836_800 * 10**9  # 2020-01-01 UTC


def random_case(seed: int) -> dict:
    rng = np.random.default_rng(seed)
    features = sorted(rng.choice(COLUMNS, int(rng.integers(1, 4)), replace=False).tolist())
    n_targets = int(rng.integers(0, 3))
    targets = sorted(rng.choice(COLUMNS, n_targets, replace=False).tolist())
    step_ns = int(rng.choice([60, 3_600, 86_400])) * 10**9
    case = dict(
        seed=seed,
        source=SOURCES[seed % len(SOURCES)],
        features=features,
        targets=targets,
        kinds={c: getattr(quarnel.ScalerKind, str(rng.choice(KINDS))) for c in features},
        scale_targets=bool(n_targets and rng.random() < 0.5),
        alignment=(quarnel.TargetAlignment.AfterWindow if rng.random() < 0.6
                   else quarnel.TargetAlignment.WindowStart),
        seq=int(rng.integers(1, 9)),
        horizon=int(rng.integers(1, 5)),
        stride=int(rng.integers(1, 4)),
        step_ns=step_ns,
        max_gap=(None if rng.random() < 0.5 else int(step_ns * rng.choice([1.5, 3.0]))),
        known=KNOWN[:int(rng.integers(0, 3))],
        calendar=sorted(rng.choice(CALENDAR, int(rng.integers(0, 4)), replace=False).tolist(),
                        key=CALENDAR.index),
        offset=int(rng.choice([0, 330, -300, 60])),
        unsorted=bool(rng.random() < 0.4),
        zoned=bool(rng.random() < 0.5),
        fractional=bool(rng.random() < 0.5),
        tickers={},
        static=bool(rng.random() < 0.4),
        missing=MISSING[(seed // 4) % len(MISSING)],
        duplicates=DUPLICATES[(seed // 16) % len(DUPLICATES)],
        repeats=bool(rng.random() < 0.5),
    )
    for k in range(int(rng.integers(2, 6))):
        rows = int(rng.integers(3, 160))
        steps = np.full(rows, step_ns, dtype=np.int64)
        steps[0] = int(rng.integers(0, 40)) * step_ns
        gaps = rng.random(rows) < 0.08
        steps[gaps] *= rng.integers(2, 6, int(gaps.sum()))
        if case["fractional"]:
            steps += rng.integers(0, 1_000, rows) * 1_000_000  # whole milliseconds
        if case["repeats"]:
            steps[1:][rng.random(rows - 1) < 0.05] = 0  # a row at the time of the row before
        times = T0 + np.cumsum(steps)
        values = {c: np.exp(np.cumsum(rng.normal(0, 0.05, rows))) * (5 + 10 * j)
                  for j, c in enumerate(COLUMNS)}
        values.update({c: rng.normal(3, 2, rows) for c in KNOWN})
        for c in COLUMNS:
            values[c][rng.random(rows) < 0.03] = np.nan
        order = rng.permutation(rows) if case["unsorted"] else np.arange(rows)
        case["tickers"][f"T{k}{chr(65 + int(rng.integers(0, 26)))}"] = (times, values, order)
    case["attributes"] = {t: {"size": float(rng.lognormal(3, 1)),
                              "sector": str(rng.choice(["energy", "tech", "bank"]))}
                          for t in case["tickers"]}
    return case


def static_oracle(case: dict) -> dict:
    """Each ticker's (real, codes) row: sizes standard-scaled over the table, sectors coded 1..
    in sorted order."""
    sizes = np.array([a["size"] for a in case["attributes"].values()])
    sectors = sorted({a["sector"] for a in case["attributes"].values()})
    return {t: (np.float32((a["size"] - sizes.mean()) / (sizes.std() or 1.0)),
                sectors.index(a["sector"]) + 1) for t, a in case["attributes"].items()}


def time_text(ns: int, zoned: bool, offset_minutes: int) -> str:
    if not zoned:
        return np.datetime_as_string(np.datetime64(int(ns), "ns").astype("datetime64[ms]"))
    local = np.datetime64(int(ns) + offset_minutes * 60 * 10**9, "ns").astype("datetime64[ms]")
    sign = "+" if offset_minutes >= 0 else "-"
    hours, minutes = divmod(abs(offset_minutes), 60)
    return f"{np.datetime_as_string(local)}{sign}{hours:02d}:{minutes:02d}"


def write_inputs(case: dict, in_dir: pathlib.Path):
    """The case's rows as CSV (or gzip) files, or as one Arrow table for a table build."""
    names = COLUMNS + KNOWN
    if case["source"] == "table":
        import pyarrow as pa

        tickers, times, columns = [], [], {c: [] for c in names}
        for ticker, (t, values, order) in case["tickers"].items():
            tickers += [ticker] * len(order)
            times.append(t[order])
            for c in names:
                columns[c].append(values[c][order])
        table = {"ticker": tickers,
                 "Date": pa.array(np.concatenate(times).astype("datetime64[ns]"),
                                  pa.timestamp("ns", tz="UTC"))}
        table.update({c: np.concatenate(v) for c, v in columns.items()})
        return pa.table(table)
    rng = np.random.default_rng(case["seed"])
    for ticker, (t, values, order) in case["tickers"].items():
        zone = int(rng.choice([0, 120, -480, 330]))
        lines = ["Date," + ",".join(names)]
        for r in order:
            cells = ["" if np.isnan(values[c][r]) else repr(float(values[c][r])) for c in names]
            lines.append(time_text(t[r], case["zoned"], zone) + "," + ",".join(cells))
        text = ("\n".join(lines) + "\n").encode()
        if case["source"] == "gzip":
            (in_dir / f"{ticker}.csv.gz").write_bytes(gzip.compress(text))
        else:
            (in_dir / f"{ticker}.csv").write_bytes(text)
    return None


def fitted(column: np.ndarray, kind):
    """The scaling function a column's kind fits to it, and its inverse, in float64."""
    finite = column[np.isfinite(column)]
    if kind == quarnel.ScalerKind.LogStandard:
        finite = np.log1p(finite[finite > -1])

    def guard(s):
        return s if abs(s) >= 1e-12 else 1.0

    if len(finite) == 0:
        return (lambda x: x), (lambda y: y)
    mean, std = finite.mean(), guard(finite.std())
    if kind == quarnel.ScalerKind.Standard:
        return (lambda x: (x - mean) / std), (lambda y: y * std + mean)
    if kind == quarnel.ScalerKind.ZeroStandard:
        return (lambda x: x / std), (lambda y: y * std)
    if kind == quarnel.ScalerKind.LogStandard:
        return (lambda x: (np.log1p(x) - mean) / std), (lambda y: np.expm1(y * std + mean))
    if kind == quarnel.ScalerKind.MinMax:
        lo, spread = finite.min(), guard(finite.max() - finite.min())
        return (lambda x: (x - lo) / spread), (lambda y: y * spread + lo)
    if kind == quarnel.ScalerKind.Robust:
        q1, median, q3 = np.quantile(finite, [0.25, 0.5, 0.75])
        iqr = guard(q3 - q1)
        return (lambda x: (x - median) / iqr), (lambda y: y * iqr + median)
    return (lambda x: x), (lambda y: y)


def calendar_rows(times: np.ndarray, names: list[str], offset_minutes: int) -> np.ndarray:
    out = np.empty((len(times), 2 * len(names)))
    for r, ns in enumerate(times.tolist()):
        t = (dt.datetime(1970, 1, 1) + dt.timedelta(microseconds=ns // 1000)
             + dt.timedelta(minutes=offset_minutes))
        iso_year, iso_week, _ = t.isocalendar()
        positions = {
            "minute_of_hour": (t.minute, 60), "hour_of_day": (t.hour, 24),
            "day_of_week": (t.weekday(), 7),
            "day_of_month": (t.day - 1, pycalendar.monthrange(t.year, t.month)[1]),
            "day_of_year": (t.timetuple().tm_yday - 1, 366 if pycalendar.isleap(t.year) else 365),
            "week_of_year": (iso_week - 1, dt.date(iso_year, 12, 28).isocalendar()[1]),
            "month_of_year": (t.month - 1, 12)}
        for j, name in enumerate(names):
            v, period = positions[name]
            out[r, 2 * j:2 * j + 2] = np.sin(2 * np.pi * v / period), np.cos(2 * np.pi * v / period)
    return out


def used_columns(case: dict) -> list[str]:
    return list(dict.fromkeys(case["features"] + case["known"] + case["targets"]))


def missing_mask(case: dict, column: str, values: np.ndarray) -> np.ndarray:
    log = case["kinds"].get(column) == quarnel.ScalerKind.LogStandard
    return np.isnan(values) | ((values <= -1) if log else False)


def kept_rows(case: dict, times: np.ndarray, values: dict, order: np.ndarray):
    """The rows a build keeps of one ticker, in its order: time order with equal times in file
    order, thinned by the duplicates policy, forward-filled (leading rows dropped) under "ffill".
    None when the build refuses the ticker's rows."""
    position = np.empty(len(order), np.int64)
    position[order] = np.arange(len(order))
    rows = np.lexsort((position, times))
    times, values = times[rows], {c: v[rows] for c, v in values.items()}
    repeated = np.diff(times) == 0
    if repeated.any():
        if case["duplicates"] == "fail":
            return None
        if case["duplicates"] in ("first", "last"):
            keep = (np.concatenate([[True], ~repeated]) if case["duplicates"] == "first"
                    else np.concatenate([~repeated, [True]]))
            times, values = times[keep], {c: v[keep] for c, v in values.items()}
    masks = {c: missing_mask(case, c, values[c]) for c in used_columns(case)}
    if any(m.all() for m in masks.values()):
        return None
    if any(m.any() for m in masks.values()):
        if case["missing"] == "fail":
            return None
        if case["missing"] == "ffill":
            import pandas as pd

            first = 0
            values = dict(values)
            for c, m in masks.items():
                first = max(first, int(np.argmin(m)))
                values[c] = pd.Series(np.where(m, np.nan, values[c])).ffill().to_numpy()
            times, values = times[first:], {c: v[first:] for c, v in values.items()}
    return times, values


def oracle(case: dict) -> dict | None:
    """Per ticker: {start_row: (x, y, x_future, raw_y)} of every window a build keeps; None when
    the build fails."""
    seq, horizon, after = case["seq"], case["horizon"], (
        case["alignment"] == quarnel.TargetAlignment.AfterWindow)
    has_target = bool(case["targets"])
    windows = {}
    for ticker, (times, values, order) in case["tickers"].items():
        kept_data = kept_rows(case, times, values, order)
        if kept_data is None:
            return None
        times, values = kept_data
        n = len(times)
        scaled = {}
        for c in case["features"] + case["known"] + case["targets"]:
            kind = case["kinds"].get(c, quarnel.ScalerKind.Standard)
            scaled[c] = fitted(values[c], kind)[0](values[c])
        cal = calendar_rows(times, case["calendar"], case["offset"])
        inputs = np.column_stack([scaled[c] for c in case["features"] + case["known"]] + [cal])
        known_rows = np.column_stack([scaled[c] for c in case["known"]] + [cal])
        starts = np.arange(max(n - seq - horizon + 1, 0))
        if case["max_gap"] is not None and len(starts):
            broken = np.concatenate([[0], np.cumsum(np.diff(times) > case["max_gap"])])
            if not has_target:
                last = starts + seq - 1
            elif after:
                last = starts + seq + horizon - 1
            else:
                last = starts + max(seq, horizon) - 1
            starts = starts[broken[last] == broken[starts]]
        if case["missing"] == "drop_windows" and len(starts):
            def reads_missing(columns, first, length):
                bad = np.zeros(n, bool)
                for c in columns:
                    bad |= missing_mask(case, c, values[c])
                return np.array([bad[f:f + length].any() for f in first], bool)

            target_first = starts + seq if after else starts
            dropped = reads_missing(case["features"] + case["known"], starts, seq)
            if has_target:
                dropped |= reads_missing(case["targets"], target_first, horizon)
                if after:
                    dropped |= reads_missing(case["known"], target_first, horizon)
            starts = starts[~dropped]
        starts = starts[::-1][::case["stride"]][::-1]
        kept = {}
        for s in starts.tolist():
            first = s + seq if after else s
            target_rows = slice(first, first + horizon)
            raw_y = np.column_stack([values[c][target_rows] for c in case["targets"]]) \
                if has_target else np.zeros((0, 0))
            y = np.column_stack([(scaled[c] if case["scale_targets"] else values[c])[target_rows]
                                 for c in case["targets"]]) if has_target else np.zeros((0, 0))
            future = known_rows[target_rows] if has_target and after and known_rows.shape[1] \
                else None
            kept[s] = (inputs[s:s + seq], y, future, raw_y)
        windows[ticker] = kept
    return windows


def build(case: dict, tmp_path: pathlib.Path) -> pathlib.Path:
    in_dir, out_dir = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    table = write_inputs(case, in_dir)
    kinds = {c: k for c, k in case["kinds"].items()}
    config = quarnel.create_config(
        None if table is not None else in_dir, out_dir, case["features"], case["seq"],
        case["horizon"], target_columns=case["targets"] or None,
        scaler_kind=kinds, target_alignment=case["alignment"],
        store_rows=case["source"] == "store", window_stride=case["stride"],
        max_gap=case["max_gap"], scale_targets=case["scale_targets"],
        known_columns=case["known"] or None, calendar=case["calendar"] or None,
        utc_offset_minutes=case["offset"] if case["calendar"] else 0,
        missing=case["missing"], duplicates=case["duplicates"])
    with warnings.catch_warnings():
        # Rows of equal times kept are what the case is about.
        warnings.filterwarnings("ignore", "Rows with the same timestamp", RuntimeWarning)
        quarnel.build_dataset(config, 2, False, source=table,
                              ticker_column="ticker" if table is not None else None,
                              static=case["attributes"] if case["static"] else None)
    return out_dir / "manifest.json"


def close(a, b, what):
    np.testing.assert_allclose(np.asarray(a, np.float64), np.asarray(b, np.float64), rtol=2e-5,
                               atol=2e-5, equal_nan=True, err_msg=what)


def pick(a, index):
    """Rows `index` of a per-window array; an array with no rows (no such input) stays as is."""
    return a[index] if len(a) else a


def same_bytes(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("seed", SEEDS)
def test_random_datasets_equal_the_numpy_oracle(seed, tmp_path):
    case = random_case(seed)
    try:
        check_case(case, tmp_path)
    except AssertionError as failure:
        raise AssertionError(f"oracle case failed; replay with QUARNEL_ORACLE_SEED={seed}: "
                             f"{ {k: v for k, v in case.items() if k != 'tickers'} }") from failure


def check_case(case: dict, tmp_path: pathlib.Path) -> None:
    expected = oracle(case)
    if expected is None:
        # A refused ticker fails the build, naming what it refused.
        with pytest.raises(quarnel.Error, match="Rows with the same time|Missing value in column"
                                                "|has no parseable value"):
            build(case, tmp_path)
        return
    path = build(case, tmp_path)
    total = sum(len(w) for w in expected.values())
    if total == 0:
        with pytest.raises(quarnel.Error):
            quarnel.get_dataset(path)
        return
    ds = quarnel.get_dataset(path, seed=case["seed"])
    meta = ds.meta_arrays()
    names = np.asarray(meta["tickers"])[meta["ticker"]]
    got = sorted(zip(names.tolist(), meta["start_row"].tolist()))
    assert got == sorted((t, s) for t, w in expected.items() for s in w), "window set"
    has_future = ds.X_future.size != 0
    for i, (ticker, start) in enumerate(zip(names.tolist(), meta["start_row"].tolist())):
        x, y, future, raw_y = expected[ticker][start]
        close(ds.X[i], x, f"X of {ticker} window at row {start}")
        if case["targets"]:
            close(ds.Y[i], y, f"Y of {ticker} window at row {start}")
        assert has_future == (future is not None)
        if future is not None:
            close(ds.X_future[i], future, f"X_future of {ticker} window at row {start}")
    if case["static"]:
        want = static_oracle(case)
        assert ds.static.real_columns == ["size"] and ds.static.categorical_columns == ["sector"]
        close(ds.static.real[:, 0], [want[t][0] for t in names.tolist()], "static real")
        assert ds.static.codes[:, 0].tolist() == [want[t][1] for t in names.tolist()]
    else:
        assert ds.static is None
    if case["targets"]:
        raw = np.stack([expected[t][s][3] for t, s in zip(names.tolist(),
                                                          meta["start_row"].tolist())])
        np.testing.assert_allclose(ds.inverse_targets(ds.Y), raw, rtol=1e-4, atol=1e-4,
                                   equal_nan=True, err_msg="inverse_targets")

    # Every other way to a window gives get_dataset's bits.
    wd = quarnel.open_dataset(path, seed=case["seed"])
    n = len(wd)
    assert n == len(ds)
    whole = wd.to_dataset()
    assert same_bytes(whole.X, ds.X) and same_bytes(whole.Y, ds.Y)
    assert same_bytes(whole.X_future, ds.X_future)
    order = np.random.default_rng(case["seed"]).permutation(n)
    taken = wd.take(order)
    assert same_bytes(taken.X, ds.X[order]) and same_bytes(taken.Y, pick(ds.Y, order))
    assert same_bytes(taken.X_future, pick(ds.X_future, order))
    if case["static"]:
        assert same_bytes(taken.static.real, ds.static.real[order])
        assert same_bytes(taken.static.codes, ds.static.codes[order])
    for i in order[:25].tolist():
        one = wd[i]
        assert same_bytes(one[0], ds.X[i])
        if case["targets"]:
            assert same_bytes(one[1], ds.Y[i])
        assert len(one) == (3 if has_future else 2)
        if has_future:
            assert same_bytes(one[2], ds.X_future[i])
    # A prediction set as of a window's last row holds that window, bit for bit.
    end_times = meta["end_time"]
    for ticker in expected:
        picked = np.flatnonzero(names == ticker)
        if len(picked):
            i = int(picked[len(picked) // 2])
            pred = quarnel.get_prediction_windows(path, as_of=int(end_times[i].astype(np.int64)),
                                                  tickers=[ticker])
            assert [pred.tickers[c] for c in pred.ticker] == [ticker]
            if case["duplicates"] == "keep" and case["repeats"]:
                # A kept row of the same time after the window's last one is also as of it.
                assert pred.end_row[0] >= meta["end_row"][i]
                continue
            assert pred.end_row.tolist() == [meta["end_row"][i]]
            assert same_bytes(pred.X[0], ds.X[i]), f"prediction window of {ticker}"
            if has_future:
                future = pred.X_future[0]
                known = ~np.isnan(future)
                assert same_bytes(future[known], ds.X_future[i][known])
    seen = []
    for batch in wd.batches(int(case["seed"] % 13) + 1, seed=case["seed"], epoch=1):
        assert same_bytes(batch.X, ds.X[batch.index])
        assert same_bytes(batch.Y, pick(ds.Y, batch.index))
        assert same_bytes(batch.X_future, pick(ds.X_future, batch.index))
        if case["static"]:
            assert same_bytes(batch.static.codes, ds.static.codes[batch.index])
        seen.append(np.asarray(batch.index))
    assert np.array_equal(np.sort(np.concatenate(seen)), np.arange(n)), "epoch not a permutation"
