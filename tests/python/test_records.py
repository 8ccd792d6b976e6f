"""Record lists (Dataset.meta, ManifestContent.ticker_stats, TickerStats.feature_scalers) and the
record protocols: equality, repr, pickling and copying."""

import copy
import gc
import math
import os
import pathlib
import pickle

import numpy as np
import pytest

import quarnel

# Longer than any in-place string, so each name lives in its own heap block.
LONG = "TICKER_NAME_LONG_ENOUGH_FOR_THE_HEAP_"


def window(i: int) -> quarnel.WindowMeta:
    w = quarnel.WindowMeta()
    w.ticker = f"{LONG}{i}"
    w.start_row, w.end_row = 1000 + i, 2000 + i
    w.target_start, w.target_end = 3000 + i, 4000 + i
    return w


def feature(i: int) -> quarnel.FeatureScalerParams:
    f = quarnel.FeatureScalerParams()
    f.feature = f"{LONG}{i}"
    f.params.kind = quarnel.ScalerKind.Robust
    f.params.stats.median = 1000.0 + i
    return f


def stats(i: int) -> quarnel.TickerStats:
    t = quarnel.TickerStats()
    t.ticker = f"{LONG}{i}"
    t.input_rows = 1000 + i
    t.feature_scalers = [feature(i), feature(i + 1)]
    return t


def dataset_with(n: int) -> quarnel.Dataset:
    ds = quarnel.Dataset()
    ds.meta = [window(i) for i in range(n)]
    return ds


def ticker_stats_owner(n: int) -> quarnel.TickerStats:
    t = quarnel.TickerStats()
    t.feature_scalers = [feature(i) for i in range(n)]
    return t


def manifest_with(n: int) -> quarnel.ManifestContent:
    m = quarnel.ManifestContent()
    m.ticker_stats = [stats(i) for i in range(n)]
    return m


def window_fields(w):
    return (w.ticker, w.start_row, w.end_row, w.target_start, w.target_end)


def feature_fields(f):
    return (f.feature, f.params.kind, f.params.stats.median)


def stats_fields(t):
    return (t.ticker, t.input_rows, [feature_fields(f) for f in t.feature_scalers])


# owner factory, member, what an element holds
MEMBERS = [
    (dataset_with, "meta", window_fields),
    (manifest_with, "ticker_stats", stats_fields),
    (ticker_stats_owner, "feature_scalers", feature_fields),
]
MEMBER_IDS = ["meta", "ticker_stats", "feature_scalers"]


def churn() -> None:
    """Frees and reuses heap memory, so that a read of freed memory would see other bytes."""
    gc.collect()
    junk = [bytearray(b"\xab" * size) for size in (24, 40, 48, 64, 80, 96, 128) * 4000]
    junk += [("Z" * 40 + str(i)) for i in range(20000)]
    del junk


@pytest.mark.parametrize(("make", "member", "fields"), MEMBERS, ids=MEMBER_IDS)
def test_elements_read_before_an_assignment_keep_their_values(make, member, fields):
    owner = make(30)
    kept = getattr(owner, member)
    first, last = kept[0], kept[-1]
    want_first, want_last = fields(first), fields(last)
    setattr(owner, member, [])
    churn()
    assert fields(first) == want_first and fields(last) == want_last
    assert [fields(e) for e in kept] == [fields(e) for e in getattr(make(30), member)]
    assert getattr(owner, member) == []

    # Still writable, and writing reaches neither the owner nor its new elements.
    setattr(owner, member, [getattr(make(1), member)[0]])
    want_new = fields(getattr(owner, member)[0])
    del kept
    churn()
    assert fields(first) == want_first
    assert fields(getattr(owner, member)[0]) == want_new


@pytest.mark.parametrize(("make", "member", "fields"), MEMBERS, ids=MEMBER_IDS)
def test_elements_outlive_their_owner(make, member, fields):
    owner = make(3)
    element = getattr(owner, member)[2]
    want = fields(element)
    del owner
    churn()
    assert fields(element) == want


def test_nested_elements_survive_both_owners_being_replaced():
    m = manifest_with(2)
    t = m.ticker_stats[1]
    f = t.feature_scalers[1]
    params = f.params
    want = feature_fields(f)
    t.feature_scalers = []
    m.ticker_stats = []
    del t
    churn()
    assert feature_fields(f) == want
    assert params.stats.median == want[2]


@pytest.mark.parametrize(("make", "member", "fields"), MEMBERS, ids=MEMBER_IDS)
def test_the_list_is_kept_and_its_elements_refer_into_the_owner(make, member, fields):
    owner = make(4)
    items = getattr(owner, member)
    assert getattr(owner, member) is items
    assert isinstance(items, list) and len(items) == 4
    assert getattr(quarnel, type(items).__name__) is type(items), "its type is reachable"
    assert items[2] is getattr(owner, member)[2]
    replacement = getattr(make(1), member)[0]
    setattr(owner, member, [replacement, replacement])
    again = getattr(owner, member)
    assert again is not items and len(again) == 2
    assert again[0] is not replacement and again[0] is not again[1], "assignment copies"
    assert fields(again[1]) == fields(replacement)


def test_element_changes_reach_the_library_through_the_owner():
    m = manifest_with(1)
    m.ticker_stats[0].feature_scalers[0].feature = "close"
    m.ticker_stats[0].feature_scalers[0].params.kind = quarnel.ScalerKind.Standard
    m.ticker_stats[0].feature_scalers[0].params.stats.mean = 10.0
    m.ticker_stats[0].feature_scalers[0].params.stats.std = 2.0
    m.build_ticker_index()
    scaler = quarnel.get_feature_scaler(m, f"{LONG}0", "close")
    assert scaler.transform(14.0) == 2.0
    assert m.find_stats(f"{LONG}0").feature_scalers[0].params.stats.mean == 10.0


@pytest.mark.parametrize(
    "change",
    [lambda l: l.append(l[0]), lambda l: l.extend([l[0]]), lambda l: l.insert(0, l[1]),
     lambda l: l.pop(), lambda l: l.remove(l[0]), lambda l: l.clear(),
     lambda l: l.sort(key=lambda e: -e.start_row), lambda l: l.reverse(),
     lambda l: l.__setitem__(0, l[1]), lambda l: l.__delitem__(slice(0, 1)),
     lambda l: l.__iadd__([l[0]]), lambda l: l.__imul__(2)],
    ids=["append", "extend", "insert", "pop", "remove", "clear", "sort", "reverse", "setitem",
         "delitem", "iadd", "imul"],
)
def test_changing_the_list_leaves_the_owner_alone(change):
    ds = dataset_with(3)
    items = ds.meta
    change(items)
    assert [w.start_row for w in ds.meta] == [1000, 1001, 1002]
    assert ds.meta is not items and ds.meta is ds.meta
    # The elements of the changed list still refer into the dataset.
    if items:
        items[0].end_row = -5
        assert -5 in [w.end_row for w in ds.meta]


def test_in_place_operators_and_copies_of_the_list():
    ds = dataset_with(2)
    items = ds.meta
    items += [window(9)]
    assert len(items) == 3 and len(ds.meta) == 2
    for copied in (copy.copy(ds.meta), pickle.loads(pickle.dumps(ds.meta)), list(ds.meta),
                   ds.meta[:], ds.meta + []):
        assert type(copied) is list
        assert [window_fields(w) for w in copied] == [window_fields(w) for w in ds.meta]
    deep = copy.deepcopy(ds.meta)
    assert type(deep) is list and deep == ds.meta and deep[0] is not ds.meta[0]
    deep[0].start_row = 77
    assert ds.meta[0].start_row == 1000


def test_assigning_the_list_to_itself_keeps_the_values():
    m = manifest_with(3)
    old = m.ticker_stats[1]
    m.ticker_stats = m.ticker_stats
    churn()
    assert [t.input_rows for t in m.ticker_stats] == [1000, 1001, 1002]
    old.input_rows = 5
    assert m.ticker_stats[1].input_rows == 1001, "the old element refers to the old list"


def test_two_owners_do_not_share_kept_lists():
    a, b = dataset_with(2), dataset_with(2)
    assert a.meta is not b.meta
    a.meta[0].start_row = -1
    assert b.meta[0].start_row == 1000


def test_loaded_dataset_meta_is_kept(tmp_path):
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    for name, rows in (("aaa", 12), ("bbb", 9)):
        lines = ["Date,Close"] + [f"{1_700_000_000 + 60 * r},{100 + r}" for r in range(rows)]
        (in_dir / f"{name}.csv").write_text("\n".join(lines) + "\n")
    config = quarnel.create_config(in_dir, tmp_path / "out", ["Close"], 3, 1,
                                   target_column="Close")
    ds = quarnel.get_dataset(quarnel.build_dataset(config, 1, False), seed=4)
    x = ds.X
    meta = ds.meta
    assert ds.meta is meta and len(meta) == ds.n_windows() > 0
    first = meta[0]
    want = window_fields(first)
    ds.meta = []
    churn()
    assert window_fields(first) == want
    assert ds.X.base is ds and x.shape == (len(meta), 3, 1), "the views are those of the dataset"


# --- equality, repr, pickling ---------------------------------------------------------------


def full_records():
    """One record of each class with every field away from its default."""
    cs = quarnel.ColumnStats()
    cs.mean, cs.std, cs.median, cs.iqr = 1.5, math.nan, -2.5, math.inf
    cs.min, cs.max, cs.n_samples = -math.inf, 5e300, 2**64 - 1
    sp = quarnel.ScalerParams()
    sp.kind, sp.stats, sp.clip_lo, sp.clip_hi = quarnel.ScalerKind.LogStandard, cs, -3.0, math.nan
    fsp = quarnel.FeatureScalerParams()
    fsp.feature, fsp.params = "clôse", sp
    ts = quarnel.TickerStats()
    ts.ticker, ts.input_rows, ts.processed_rows, ts.windows_created = "ÅÅA", 3, 2, 1
    ts.was_sorted, ts.scaler_kind, ts.duplicate_timestamps = True, quarnel.MinMax, 7
    ts.csv_size, ts.csv_mtime_ns = 2**64 - 1, -(2**63)
    ts.feature_scalers = [fsp, quarnel.FeatureScalerParams()]
    ts.first_time, ts.last_time = -(2**63), 2**63 - 1
    ts.unparseable_cells, ts.first_unparseable = {"vol": 2**64 - 1}, {"vol": "1,234"}
    ts.window_checksum, ts.windows_dropped_for_gaps = 2**64 - 1, 2**64 - 2
    ts.rows_file_size, ts.rows_file_mtime_ns = 2**64 - 1, -(2**63)
    ts.csv_checksum, ts.rows_file_blocks, ts.times_file_blocks = 2**64 - 1, [2**64 - 1, 0], [7]
    ts.times_file_size, ts.times_file_mtime_ns = 17, 2**63 - 1
    ts.static_values = {"sector": "Tech", "size": "1.5"}
    ts.missing_values, ts.rows_dropped_for_missing = {"vol": 2**64 - 1, "x": 1}, 2**64 - 1
    ts.rows_dropped_for_duplicates, ts.windows_dropped_for_missing = 5, 2**64 - 3
    wm = window(5)
    cfg = quarnel.DatasetConfig()
    cfg.input_dir, cfg.output_dir = os.fsdecode(b"in\xff"), "out"
    cfg.feature_columns, cfg.target_column = ["a", "b"], "b"
    cfg.seq_length, cfg.future_horizon = 2**64 - 1, 3
    cfg.time_mode, cfg.row_major, cfg.scaler_kind = quarnel.ORDINAL, True, quarnel.Robust
    cfg.target_alignment, cfg.fit_end = quarnel.TargetAlignment.WindowStart, -(2**63)
    cfg.date_format, cfg.date_column = "%d.%m.%Y", "Tag"
    cfg.store_rows = True
    cfg.window_stride, cfg.max_gap = 2**63 - 1, 4 * 86_400 * 10**9
    cfg.column_scaler_kinds = [("b", quarnel.LogStandard), ("a", quarnel.Robust)]
    cfg.target_columns, cfg.scale_targets = ["b", "a"], True
    cfg.known_columns, cfg.calendar, cfg.utc_offset_minutes = ["k"], ["day_of_week"], -300
    cfg.missing, cfg.duplicates = "ffill", "last"
    m = quarnel.ManifestContent()
    m.version, m.seq_length, m.future_horizon = -2, 4, 5
    m.feature_columns, m.target_column = ["x"], "x"
    m.time_mode, m.row_major, m.scaler_kind = quarnel.ORDINAL, True, quarnel.Standard
    m.total_tickers, m.total_windows, m.total_input_rows = 1, 2, 3
    m.ticker_stats = [ts]
    m.ticker_index = {"ÅÅA": 0, "B": 9}
    m.input_dir, m.output_dir, m.input_dir_absolute = "i", "o", "/abs/i"
    m.build_timestamp = "2024-01-02T03:04:05Z"
    m.target_alignment, m.fit_end = quarnel.TargetAlignment.AfterWindow, 12
    m.date_format, m.date_column = "%Y%m%d", "Datum"
    m.skipped_tickers = [("BAD", "Empty CSV: in/BAD.csv")]
    m.source = "table"
    m.store_rows, m.store_columns = True, ["x", "y"]
    m.window_stride, m.max_gap = 3, 2**63 - 1
    m.column_scaler_kinds = {"x": quarnel.Robust, "y": quarnel.LogStandard}
    m.target_columns, m.scale_targets = ["y", "x"], True
    m.known_columns, m.calendar, m.utc_offset_minutes = ["k"], ["hour_of_day"], 60
    m.static_real_columns, m.static_real_mean, m.static_real_std = ["size"], [1.5], [0.25]
    m.static_categorical_columns = ["sector"]
    m.static_vocabularies = {"sector": ["Energy", "Tech"]}
    m.missing, m.duplicates = "drop_windows", "first"
    m.shard_id = "0123456789abcdef"
    st = quarnel.Status()
    st.ok, st.message = False, "broken"
    return [cs, sp, fsp, ts, wm, cfg, m, st]


RECORDS = full_records()
RECORD_IDS = [type(r).__name__ for r in RECORDS]


def data_attributes(record) -> set[str]:
    return {name for name in dir(type(record))
            if not name.startswith("_") and not callable(getattr(record, name))}


@pytest.mark.parametrize("record", RECORDS, ids=RECORD_IDS)
def test_pickle_and_copies_round_trip_every_field(record):
    assert set(record.__getstate__()) == data_attributes(record), "state names every field"
    copies = [pickle.loads(pickle.dumps(record, protocol)) for protocol in range(2, 6)]
    copies += [copy.copy(record), copy.deepcopy(record)]
    for c in copies:
        assert type(c) is type(record) and c is not record
        assert c == record and not (c != record)
        assert repr(c) == repr(record)
        for name in data_attributes(record):
            got, want = getattr(c, name), getattr(record, name)
            assert got == want or repr(got) == repr(want), name  # repr for NaN fields


@pytest.mark.parametrize("record", RECORDS, ids=RECORD_IDS)
def test_equality_compares_every_field(record):
    default = type(record)()
    assert record != default and not (record == default)
    for name in data_attributes(record):
        changed = copy.deepcopy(record)
        setattr(changed, name, getattr(default, name))
        assert changed != record, name
        setattr(changed, name, getattr(record, name))
        assert changed == record, name
    assert record != object() and record.__eq__(1) is NotImplemented
    with pytest.raises(TypeError):
        hash(record)


def test_deep_copies_are_independent_and_loadable():
    m = RECORDS[6]
    deep = copy.deepcopy(m)
    deep.ticker_stats[0].feature_scalers[0].params.stats.mean = 99.0
    assert m.ticker_stats[0].feature_scalers[0].params.stats.mean == 1.5
    fs = quarnel.FittedScaler()
    assert pickle.loads(pickle.dumps(fs)) == fs and copy.deepcopy(fs) == fs


def test_nan_fields_compare_equal_and_zero_signs_do_not_matter():
    a, b = quarnel.ColumnStats(), quarnel.ColumnStats()
    a.mean = b.mean = math.nan
    assert a == b
    a.median, b.median = 0.0, -0.0
    assert a == b
    b.median = 1e-300
    assert a != b


def test_unpickling_a_state_without_some_fields_keeps_their_defaults():
    t = quarnel.TickerStats.__new__(quarnel.TickerStats)
    t.__setstate__({"ticker": "AAA"})
    want = quarnel.TickerStats()
    want.ticker = "AAA"
    assert t == want
    with pytest.raises(TypeError):
        quarnel.TickerStats.__new__(quarnel.TickerStats).__setstate__(("AAA",))


def test_fitted_scaler_from_a_manifest_pickles():
    t = stats(0)
    t.feature_scalers[0].params.stats.iqr = 4.0
    t.feature_scalers[0].params.clip_hi = 2.0
    m = quarnel.ManifestContent()
    m.ticker_stats = [t]
    m.build_ticker_index()
    s = quarnel.get_feature_scaler(m, f"{LONG}0", f"{LONG}0")
    back = pickle.loads(pickle.dumps(s))
    assert back == s and back.params == s.params
    assert back.transform(1001.0) == s.transform(1001.0) == 0.25
    assert back.transform(1e9) == 2.0
    assert s != quarnel.FittedScaler()


@pytest.mark.parametrize(
    ("record", "text"),
    [(window(1), f"WindowMeta(ticker='{LONG}1', start_row=1001, end_row=2001, "
                 "target_start=3001, target_end=4001)"),
     (quarnel.Status(), "Status(ok=True, message='')"),
     (quarnel.ColumnStats(), "ColumnStats(mean=0.0, std=1.0, median=0.0, iqr=1.0, min=0.0, "
                             "max=0.0, n_samples=0)"),
     (quarnel.FittedScaler(), "FittedScaler(params=ScalerParams(kind=ScalerKind.None, "
                              "stats=ColumnStats(mean=0.0, std=1.0, median=0.0, iqr=1.0, "
                              "min=0.0, max=0.0, n_samples=0), clip_lo=None, clip_hi=None))")],
    ids=["WindowMeta", "Status", "ColumnStats", "FittedScaler"],
)
def test_repr_of_small_records(record, text):
    assert repr(record) == text


def test_repr_of_large_records_stays_short():
    m = manifest_with(500)
    text = repr(m)
    assert text.startswith("ManifestContent(version=1, ") and "ticker_stats=<500 items>" in text
    assert len(text) < 300 and "\n" not in text
    t = repr(m.ticker_stats[0])
    assert t.startswith(f"TickerStats(ticker='{LONG}0', input_rows=1000, ")
    assert "feature_scalers=<2 items>" in t and "scaler_kind=ScalerKind.None" in t
    cfg = repr(RECORDS[5])
    assert cfg.startswith("DatasetConfig(input_dir='in\\udcff', output_dir='out', ")


def test_dataset_repr_shows_shapes_not_data():
    ds = dataset_with(3)
    assert repr(ds) == "Dataset(n_windows=0, X=(0, 0, 0), Y=(0, 0, 0), meta=<3 items>)"
    assert repr(quarnel.Dataset()) == (
        "Dataset(n_windows=0, X=(0, 0, 0), Y=(0, 0, 0), meta=<0 items>)")


def test_pickled_manifest_loads_the_same_dataset(tmp_path):
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    for name, rows in (("aaa", 15), ("bbb", 11)):
        lines = ["Date,Close"] + [f"{1_700_000_000 + 60 * r},{100 + r * r}" for r in range(rows)]
        (in_dir / f"{name}.csv").write_text("\n".join(lines) + "\n")
    config = quarnel.create_config(in_dir, tmp_path / "out", ["Close"], 4, 2,
                                   target_column="Close")
    assert pickle.loads(pickle.dumps(config)) == config
    m = quarnel.build_dataset(config, 1, False)
    shipped = pickle.loads(pickle.dumps(m))
    assert shipped == m
    a, b = quarnel.get_dataset(m, seed=1), quarnel.get_dataset(shipped, seed=1)
    np.testing.assert_array_equal(a.X, b.X)
    np.testing.assert_array_equal(a.Y, b.Y)
    assert a.meta == b.meta
    assert quarnel.get_feature_scaler(shipped, "AAA", "Close") == quarnel.get_feature_scaler(
        m, "AAA", "Close")
