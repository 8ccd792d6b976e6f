import csv
import gc
import json
import math
import os
import pathlib

import numpy as np
import pytest

import quarnel

FEATURES = ["open", "close", "volume"]
SEQ = 5
HORIZON = 2
PERCENTAGE_MESSAGE = "Percentage must be between 0.0 (exclusive) and 1.0 (inclusive)"
KINDS = [getattr(quarnel.ScalerKind, name) for name in quarnel.ScalerKind.__members__]


def make_prices(seed: int, rows: int) -> dict[str, np.ndarray]:
    """Columns of one ticker: positive random walks, one empty cell and one infinity."""
    rng = np.random.default_rng(seed)
    close = 50.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, rows)))
    columns = {
        "high": close * 1.01,
        "open": close * rng.uniform(0.98, 1.02, rows),
        "close": close,
        "volume": rng.integers(1_000, 1_000_000, rows).astype(np.float64),
    }
    columns["open"][3] = np.nan
    columns["volume"][rows - 2] = np.inf
    return columns


def write_csv(path: pathlib.Path, columns: dict[str, np.ndarray]) -> None:
    names = list(columns)
    lines = ["Date," + ",".join(names)]
    rows = len(columns[names[0]])
    for r in range(rows):
        cells = ["" if np.isnan(columns[n][r]) else repr(float(columns[n][r])) for n in names]
        lines.append(f"{1_700_000_000 + 86_400 * r}," + ",".join(cells))
    path.write_text("\n".join(lines) + "\n")


ROWS = {"AAA": 40, "BBB": 23, "CCC": 31}


@pytest.fixture(scope="module")
def raw_data(tmp_path_factory) -> tuple[pathlib.Path, dict[str, dict[str, np.ndarray]]]:
    in_dir = tmp_path_factory.mktemp("loading_in")
    data = {}
    for seed, (ticker, rows) in enumerate(ROWS.items()):
        data[ticker] = make_prices(seed, rows)
        write_csv(in_dir / f"{ticker.lower()}.csv", data[ticker])
    return in_dir, data


def build(in_dir, out_dir, kind=quarnel.ScalerKind.Standard, target="close", horizon=HORIZON,
          seq=SEQ):
    config = quarnel.create_config(in_dir, out_dir, FEATURES, seq, horizon, target_column=target,
                                   scaler_kind=kind)
    return quarnel.build_dataset(config, 2)


@pytest.fixture(scope="module")
def built(raw_data, tmp_path_factory):
    in_dir, data = raw_data
    out_dir = tmp_path_factory.mktemp("loading_out")
    return build(in_dir, out_dir), data


def scale_reference(values: np.ndarray, params) -> np.ndarray:
    """The stored scaler applied in NumPy, written from the formulas, not from the library."""
    s = params.stats

    def guard(spread: float) -> float:
        return 1.0 if abs(spread) < 1e-12 else spread

    kind = params.kind
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        if kind == quarnel.ScalerKind.Standard:
            out = (values - s.mean) / guard(s.std)
        elif kind == quarnel.ScalerKind.ZeroStandard:
            out = values / guard(s.std)
        elif kind == quarnel.ScalerKind.LogStandard:
            out = (np.log1p(np.where(values > -1.0, values, 0.0)) - s.mean) / guard(s.std)
        elif kind == quarnel.ScalerKind.MinMax:
            out = (values - s.min) / guard(s.max - s.min)
        elif kind == quarnel.ScalerKind.Robust:
            out = (values - s.median) / guard(s.iqr)
        else:
            out = values.copy()
    if params.clip_lo is not None:
        out = np.where(out < params.clip_lo, params.clip_lo, out)
    if params.clip_hi is not None:
        out = np.where(out > params.clip_hi, params.clip_hi, out)
    if kind == quarnel.ScalerKind.LogStandard:
        out = np.where(values <= -1.0, np.nan, out)
    return np.where(np.isfinite(values), out, values)


def expected_windows(manifest, data):
    expected = []
    for stats in manifest.ticker_stats:
        rows = ROWS[stats.ticker]
        expected += [(stats.ticker, start) for start in range(rows - SEQ - HORIZON + 1)]
    return sorted(expected)


def check_against_reference(ds, manifest, data):
    """X[i] is the stored scaler over CSV rows start_row .. start_row + seq - 1, Y[i] the raw
    target rows after the window's last row (the default alignment), for every loaded window."""
    X, Y = ds.X, ds.Y
    assert X.shape == (ds.n_windows(), SEQ, len(FEATURES))
    assert Y.shape == (ds.n_windows(), HORIZON, 1)
    scaled = {}
    for stats in manifest.ticker_stats:
        params = {f.feature: f.params for f in stats.feature_scalers}
        scaled[stats.ticker] = np.stack(
            [scale_reference(data[stats.ticker][f], params[f]) for f in FEATURES], axis=1
        ).astype(np.float32)
    for i, meta in enumerate(ds.meta):
        start = meta.start_row
        assert meta.end_row == start + SEQ - 1
        want = scaled[meta.ticker][start:start + SEQ]
        if manifest.scaler_kind == quarnel.ScalerKind.LogStandard:
            np.testing.assert_allclose(X[i], want, rtol=1e-6, err_msg=f"window {i}")
        else:
            np.testing.assert_array_equal(X[i], want, err_msg=f"window {i}")
        first = meta.end_row + 1
        assert meta.target_start == first and meta.target_end == first + HORIZON
        target = data[meta.ticker]["close"][first:first + HORIZON].astype(np.float32)
        np.testing.assert_array_equal(Y[i, :, 0], target, err_msg=f"window {i}")


def read_csv_column(path: pathlib.Path, column: str) -> np.ndarray:
    """One column of a CSV file as doubles, read with the csv module; an empty cell is NaN."""
    with path.open(newline="") as f:
        return np.array([float(row[column]) if row[column] else np.nan
                         for row in csv.DictReader(f)])


@pytest.mark.parametrize(
    ("alignment", "first_after_end", "text"),
    [
        pytest.param(None, 1, "after_window", id="default-after-window"),
        pytest.param(quarnel.TargetAlignment.WindowStart, 1 - SEQ, "window_start",
                     id="window-start"),
    ],
)
def test_targets_are_the_rows_the_alignment_names(raw_data, tmp_path, alignment,
                                                  first_after_end, text):
    """By default Y holds the horizon rows after each window's last input row; WindowStart keeps
    the old layout, from the window's first row. The windows are the same either way."""
    in_dir, _ = raw_data
    out_dir = tmp_path / "out"
    extra = {} if alignment is None else {"target_alignment": alignment}
    config = quarnel.create_config(in_dir, out_dir, FEATURES, SEQ, HORIZON, target_column="close",
                                   **extra)
    manifest = quarnel.build_dataset(config, 2)
    expected_alignment = alignment or quarnel.TargetAlignment.AfterWindow
    assert config.target_alignment == expected_alignment
    assert manifest.target_alignment == expected_alignment
    assert json.loads((out_dir / "manifest.json").read_text())["target_alignment"] == text

    ds = quarnel.get_dataset(manifest, seed=11)
    closes = {t: read_csv_column(in_dir / f"{t.lower()}.csv", "close") for t in ROWS}
    assert sorted((m.ticker, m.start_row) for m in ds.meta) == expected_windows(manifest, None)
    last_target_row = {}
    for i, meta in enumerate(ds.meta):
        first = meta.end_row + first_after_end
        want = closes[meta.ticker][first:first + HORIZON].astype(np.float32)
        assert want.shape == (HORIZON,)
        np.testing.assert_array_equal(ds.Y[i, :, 0], want, err_msg=f"window {i}")
        last_target_row[meta.ticker] = max(last_target_row.get(meta.ticker, 0),
                                           first + HORIZON - 1)
    if alignment is None:
        # The rows kept free after the last window are exactly its targets.
        assert last_target_row == {t: rows - 1 for t, rows in ROWS.items()}


@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
def test_tensors_equal_independent_recomputation(raw_data, tmp_path, kind):
    in_dir, data = raw_data
    manifest = build(in_dir, tmp_path / "out", kind)
    ds = quarnel.get_dataset(manifest, thread_count=3)
    assert sorted((m.ticker, m.start_row) for m in ds.meta) == expected_windows(manifest, data)
    check_against_reference(ds, manifest, data)


def test_subsets_and_path_overload_match_reference(built):
    manifest, data = built
    manifest_path = pathlib.Path(manifest.output_dir) / "manifest.json"
    for source in (manifest_path, str(manifest_path), bytes(manifest_path)):
        ds = quarnel.get_dataset(source, 0.3, 1)
        # ceil(n * 0.3) windows of each ticker.
        counts = {t: sum(m.ticker == t for m in ds.meta) for t in ROWS}
        assert counts == {t: math.ceil((r - SEQ - HORIZON + 1) * 0.3) for t, r in ROWS.items()}
        check_against_reference(ds, manifest, data)


@pytest.mark.parametrize("percentage", [0.0, -0.5, 1.5, float("nan")], ids=str)
def test_percentage_outside_unit_interval_fails(built, percentage):
    manifest, _ = built
    with pytest.raises(RuntimeError) as err:
        quarnel.get_dataset(manifest, percentage)
    assert str(err.value) == PERCENTAGE_MESSAGE


def test_tiny_percentage_keeps_one_window_per_ticker(built):
    manifest, _ = built
    ds = quarnel.get_dataset(manifest, 1e-12)
    assert [m.ticker for m in ds.meta] == [s.ticker for s in manifest.ticker_stats]


def test_seeds_reproduce_selection_and_order(built):
    manifest, _ = built

    def order(**kwargs):
        return [(m.ticker, m.start_row) for m in quarnel.get_dataset(manifest, **kwargs).meta]

    seeded = order(percentage=0.5, seed=11, thread_count=1)
    assert seeded == order(percentage=0.5, seed=11, thread_count=4)
    assert np.array_equal(quarnel.get_dataset(manifest, 0.5, 1, seed=11).X,
                          quarnel.get_dataset(manifest, 0.5, 2, seed=11).X, equal_nan=True)
    assert order(percentage=0.5, seed=12) != seeded
    # Without a seed every load draws again: same windows at 1.0, (almost surely) new orders.
    first, second = order(), order()
    assert sorted(first) == sorted(second)
    assert first != second
    with pytest.raises(TypeError):
        quarnel.get_dataset(manifest, seed=-1)


def test_a_tickers_subset_depends_on_its_name_not_its_place(built):
    """Loading some tickers draws each the windows, in the order, that loading all draws it."""
    manifest, _ = built

    def drawn(load, **kwargs):
        by_ticker = {}
        for m in load(manifest, 0.4, seed=5, **kwargs).meta:
            by_ticker.setdefault(m.ticker, []).append(m.start_row)
        return by_ticker

    def opened(manifest, *args, **kwargs):
        return quarnel.open_dataset(manifest, *args, **kwargs).to_dataset()

    for load in (quarnel.get_dataset, opened):
        whole = drawn(load)
        for ticker in ROWS:
            assert drawn(load, tickers=[ticker]) == {ticker: whole[ticker]}
        assert drawn(load, tickers=["CCC", "AAA"]) == {t: whole[t] for t in ("AAA", "CCC")}


def test_without_target_y_is_empty(raw_data, tmp_path):
    in_dir, _ = raw_data
    manifest = build(in_dir, tmp_path / "out", target=None)
    ds = quarnel.get_dataset(manifest)
    assert ds.Y.shape == (0, 0, 0)
    assert ds.Y.dtype == np.float32
    assert ds.Y.base is None
    assert ds.n_target_features() == 0
    assert not ds.aligned_by_window_and_time()
    assert ds.X.shape == (ds.n_windows(), SEQ, len(FEATURES))


def test_aligned_exactly_when_horizon_equals_seq_length(raw_data, tmp_path):
    in_dir, _ = raw_data
    ds = quarnel.get_dataset(build(in_dir, tmp_path / "out", horizon=3, seq=3))
    assert ds.Y.shape == (ds.n_windows(), 3, 1)
    assert ds.aligned_by_window_and_time()
    assert ds.n_target_features() == 1


def test_views_share_the_datasets_memory(built):
    manifest, _ = built
    ds = quarnel.get_dataset(manifest, seed=1)
    x = ds.X
    assert x.dtype == np.float32
    assert x.shape == (ds.n_windows(), ds.seq_length(), ds.n_features())
    assert x.strides == (SEQ * len(FEATURES) * 4, len(FEATURES) * 4, 4)
    assert x.flags.c_contiguous and x.flags.writeable and not x.flags.owndata
    assert x.base is ds and ds.Y.base is ds
    assert ds.X is not ds.X
    x[0, 0, 0] = 7.0
    assert ds.X[0, 0, 0] == 7.0
    y = ds.Y
    y[-1, -1, 0] = -3.5
    assert ds.Y[-1, -1, 0] == -3.5
    with pytest.raises(AttributeError):
        ds.X = np.zeros((1, 1, 1), np.float32)


def test_view_outlives_every_name_of_the_dataset(built):
    manifest, _ = built
    ds = quarnel.get_dataset(manifest, seed=2)
    x, y = ds.X, ds.Y
    expected_x, expected_y = x.copy(), y.copy()
    del ds
    gc.collect()
    np.testing.assert_array_equal(x, expected_x)
    np.testing.assert_array_equal(y, expected_y)
    assert isinstance(x.base, quarnel.Dataset)


def test_meta_elements_refer_into_the_dataset(built):
    manifest, _ = built
    ds = quarnel.get_dataset(manifest, seed=3)
    first = ds.meta[0]
    first.start_row = -1
    first.target_start = None
    assert ds.meta[0].start_row == -1 and ds.meta[0].target_start is None
    assert len(ds.meta) == ds.n_windows()


def test_default_records():
    ds = quarnel.Dataset()
    assert ds.X.shape == (0, 0, 0) and ds.Y.shape == (0, 0, 0)
    assert ds.X.dtype == np.float32
    counts = (ds.n_windows(), ds.seq_length(), ds.n_features(), ds.n_target_features())
    assert counts == (0, 0, 0, 0)
    assert ds.aligned_by_window_and_time()
    assert ds.meta == []
    wm = quarnel.WindowMeta()
    fields = (wm.ticker, wm.start_row, wm.end_row, wm.target_start, wm.target_end)
    assert fields == ("", 0, 0, None, None)
    wm.target_start = 3
    wm.start_row = -1
    assert (wm.target_start, wm.start_row) == (3, -1)
    with pytest.raises(TypeError):
        wm.end_row = 2**63
    with pytest.raises(AttributeError):
        wm.other = 1


def test_overload_resolution_and_argument_errors(built, tmp_path):
    manifest, _ = built
    assert quarnel.get_dataset(manifest, 1).n_windows() == manifest.total_windows
    assert quarnel.get_dataset(manifest=manifest, percentage=1.0, thread_count=1).n_windows() > 0
    bad_calls = [
        lambda: quarnel.get_dataset(manifest_path=manifest),
        lambda: quarnel.get_dataset(manifest, thread_count=-1),
        lambda: quarnel.get_dataset(manifest, thread_count=2**32),
        lambda: quarnel.get_dataset(42),
        lambda: quarnel.get_dataset(manifest, "all"),
        lambda: quarnel.get_feature_scaler(manifest_path=manifest, ticker="AAA", feature="close"),
        lambda: quarnel.get_feature_scaler(manifest, "AAA"),
    ]
    for call in bad_calls:
        with pytest.raises(TypeError):
            call()
    doc = quarnel.get_dataset.__doc__
    assert "1. get_dataset(manifest: quarnel.ManifestContent" in doc
    assert "2. get_dataset(manifest_path: os.PathLike" in doc
    assert "Load dataset tensors from a manifest file path" in doc


# Values every argument after thread_count accepts, in the order of the signatures before
# they became keyword-only (get_dataset and open_dataset took progress and tickers in swapped
# places, so those two get None).
AFTER_THREAD_COUNT = [("seed", 7), ("time_range", None), ("progress", None), ("tickers", None),
                      ("shuffle", True), ("static", None), ("static_ticker_column", "ticker")]


@pytest.mark.parametrize("extra", range(1, len(AFTER_THREAD_COUNT) + 1))
@pytest.mark.parametrize("source", ["object", "path"])
@pytest.mark.parametrize("load", ["get_dataset", "open_dataset"])
def test_arguments_after_thread_count_are_keyword_only(built, load, source, extra):
    manifest, _ = built
    given = manifest if source == "object" else pathlib.Path(manifest.output_dir) / "manifest.json"
    function = getattr(quarnel, load)
    passed = AFTER_THREAD_COUNT[:extra]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(given, 1.0, 1, *[value for _, value in passed])
    assert function(given, 1.0, 1, **dict(passed)).n_windows() == manifest.total_windows


def test_failures_raise_runtime_error_with_message(built, tmp_path):
    manifest, _ = built

    def changed(**fields):
        copy = quarnel.ManifestContent()
        for name in ("version", "seq_length", "future_horizon", "feature_columns",
                     "target_column", "time_mode", "row_major", "scaler_kind", "total_tickers",
                     "total_windows", "total_input_rows", "ticker_stats", "input_dir",
                     "output_dir"):
            setattr(copy, name, getattr(manifest, name))
        for name, value in fields.items():
            setattr(copy, name, value)
        copy.build_ticker_index()
        return copy

    first = manifest.ticker_stats[0].ticker
    cases = [
        (changed(total_windows=0), "Manifest reports zero windows"),
        (changed(output_dir=tmp_path / "gone"),
         f"Output directory does not exist: {tmp_path / 'gone'}"),
        (changed(input_dir=tmp_path / "gone"),
         f"Input directory does not exist: {tmp_path / 'gone'}"),
        (changed(feature_columns=["open", "nope"]),
         f"Scaler parameters missing for feature 'nope' in ticker {first}"),
        (changed(target_column="nope"),
         "Target column not found in CSV: nope (columns: Date, high, open, close, volume)"),
    ]
    for bad, message in cases:
        with pytest.raises(RuntimeError) as err:
            quarnel.get_dataset(bad)
        assert str(err.value) == message
    with pytest.raises(RuntimeError) as err:
        quarnel.get_dataset(tmp_path / "missing.json")
    assert str(err.value) == f"Failed to open file for reading: {tmp_path / 'missing.json'}"


def test_feature_scaler_round_trips_loaded_values(built):
    manifest, data = built
    ds = quarnel.get_dataset(manifest, seed=4)
    manifest_path = pathlib.Path(manifest.output_dir) / "manifest.json"
    i = 5
    meta = ds.meta[i]
    for source in (manifest, manifest_path, str(manifest_path)):
        scaler = quarnel.get_feature_scaler(source, meta.ticker, "close")
        assert isinstance(scaler, quarnel.FittedScaler)
        raw = data[meta.ticker]["close"][meta.start_row]
        assert scaler.transform(raw) == pytest.approx(float(ds.X[i, 0, 1]), rel=1e-6)
        assert quarnel.inverse_transform_value(scaler, float(ds.X[i, 0, 1])) == pytest.approx(
            raw, rel=1e-6)
        assert quarnel.inverse_transform_value(scaler, scaler.transform(raw)) == pytest.approx(raw)


@pytest.mark.parametrize(
    ("ticker", "feature", "message"),
    [
        ("aaa", "close", "Ticker not found in manifest: aaa"),
        ("AAA ", "close", "Ticker not found in manifest: AAA "),
        ("AAA", "Close", "Scaler parameters not found for feature 'Close' in ticker AAA"),
    ],
    ids=["lower-case", "trailing-space", "feature-case"],
)
def test_feature_scaler_lookup_is_exact(built, ticker, feature, message):
    manifest, _ = built
    with pytest.raises(RuntimeError) as err:
        quarnel.get_feature_scaler(manifest, ticker, feature)
    assert str(err.value) == message


def test_feature_scaler_needs_a_built_index(built, tmp_path):
    manifest, _ = built
    m = quarnel.ManifestContent()
    m.ticker_stats = manifest.ticker_stats
    with pytest.raises(RuntimeError, match="^Ticker not found in manifest: AAA$"):
        quarnel.get_feature_scaler(m, "AAA", "close")
    m.build_ticker_index()
    assert quarnel.get_feature_scaler(m, "AAA", "close").params.kind == quarnel.ScalerKind.Standard
    with pytest.raises(RuntimeError, match="^Failed to open file for reading: "):
        quarnel.get_feature_scaler(tmp_path / "missing.json", "AAA", "close")


@pytest.mark.parametrize("case", ["manifest text", "directory name"])
def test_messages_with_bytes_that_are_not_utf8_raise_runtime_error(built, tmp_path, case):
    manifest, _ = built
    if case == "manifest text":
        path = tmp_path / "manifest.json"
        path.write_bytes(b'{"version": 1, "\xff\xfe": 2}')
        call, escaped = (lambda: quarnel.get_dataset(path)), "\\xff"
    else:
        # A directory name taken from the file system as bytes.
        gone = pathlib.Path(os.fsdecode(bytes(tmp_path) + b"/gone\xe9"))
        manifest.output_dir = gone
        call, escaped = (lambda: quarnel.get_dataset(manifest)), "gone\\xe9"
    with pytest.raises(RuntimeError) as err:
        call()
    assert escaped in str(err.value)
