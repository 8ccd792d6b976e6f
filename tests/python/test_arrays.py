"""Scalers on NumPy arrays and the columnar window metadata."""

import math
import threading

import numpy as np
import pytest

import quarnel

KINDS = [getattr(quarnel.ScalerKind, name) for name in quarnel.ScalerKind.__members__]

# Values around every branch of the formulas: non-finite, the LogStandard domain edge, clip
# bounds, zero signs, extremes and subnormals.
VALUES = np.array([0.0, -0.0, 1.0, -1.0, -1.5, -5.0, 0.3, 2.5, 7.0, 1e-310, -1e300, 1e300,
                   3.4e38, 1e-45, 123456.789, math.nan, math.inf, -math.inf], dtype=np.float64)


def fitted(kind, clip=(None, None)) -> quarnel.FittedScaler:
    fsp = quarnel.FeatureScalerParams()
    fsp.feature = "close"
    fsp.params.kind = kind
    s = fsp.params.stats
    s.mean, s.std, s.median, s.iqr, s.min, s.max = 0.7, 1.9, -0.2, 2.6, -1.3, 4.1
    fsp.params.clip_lo, fsp.params.clip_hi = clip
    t = quarnel.TickerStats()
    t.ticker = "AAA"
    t.feature_scalers = [fsp]
    m = quarnel.ManifestContent()
    m.ticker_stats = [t]
    m.build_ticker_index()
    return quarnel.get_feature_scaler(m, "AAA", "close")


# name, the array form, the scalar form
MAPPINGS = [
    ("transform", lambda s, v: s.transform(v), lambda s, x: s.transform(x)),
    ("inverse_transform", lambda s, v: s.inverse_transform(value=v),
     lambda s, x: s.inverse_transform(x)),
    ("inverse_transform_value", lambda s, v: quarnel.inverse_transform_value(s, v),
     lambda s, x: quarnel.inverse_transform_value(scaler=s, value=x)),
]


def layouts(dtype):
    """Arrays of every layout holding the test values (and the values again, scaled)."""
    with np.errstate(over="ignore"):
        base = np.concatenate([VALUES, VALUES * 0.37, VALUES[::-1] + 0.5]).astype(dtype)
    grid = np.resize(base, (6, 9, 5))
    return {
        "1d": base,
        "3d": grid,
        "strided": grid[::2, 1::3, ::-2],
        "transposed": grid.T,
        "fortran": np.asfortranarray(grid),
        "zero-d": np.array(base[7]),
        "empty": np.empty((0, 4), dtype=dtype),
        "empty-middle": np.empty((3, 0, 2), dtype=dtype),
        "unaligned": np.frombuffer(b"\0" + base.tobytes(), dtype=dtype, offset=1),
    }


def bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a).view(np.uint32 if a.dtype == np.float32 else np.uint64)


@pytest.mark.parametrize("clip", [(None, None), (-0.5, 1.25)], ids=["no-clip", "clip"])
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.name)
@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float32", "float64"])
@pytest.mark.parametrize(("name", "array_form", "scalar_form"), MAPPINGS,
                         ids=[m[0] for m in MAPPINGS])
def test_each_element_equals_the_scalar_call(name, array_form, scalar_form, dtype, kind, clip):
    scaler = fitted(kind, clip)
    for layout, values in layouts(dtype).items():
        before = values.copy()
        got = array_form(scaler, values)
        assert isinstance(got, np.ndarray) and got.dtype == dtype, layout
        assert got.shape == values.shape, layout
        assert not np.shares_memory(got, values), layout
        with np.errstate(over="ignore"):
            want = np.array([scalar_form(scaler, float(x)) for x in values.flat],
                            dtype=np.float64).astype(dtype).reshape(values.shape)
        np.testing.assert_array_equal(bits(got), bits(want), err_msg=f"{name} {layout}")
        np.testing.assert_array_equal(bits(values), bits(before), err_msg="input unchanged")


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float32", "float64"])
def test_large_arrays_match_small_ones(dtype):
    # Large enough for the path that releases the interpreter lock.
    scaler = fitted(quarnel.LogStandard, (-2.0, 2.0))
    with np.errstate(over="ignore"):
        small = np.resize(VALUES.astype(dtype), (4, 18))
    big = np.tile(small, (3000, 1))[:, ::-1]
    for mapped in (scaler.transform, scaler.inverse_transform):
        want = np.tile(mapped(small)[:, ::-1], (3000, 1))
        np.testing.assert_array_equal(bits(mapped(big)), bits(want))


def test_large_arrays_release_the_interpreter_lock():
    scaler = fitted(quarnel.Standard)
    values = np.ones(20_000_000, dtype=np.float32)
    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        for _ in range(3):
            scaler.inverse_transform(values)
            before = ticks
            scaler.inverse_transform(values)
            if ticks > before:
                break
    finally:
        done.set()
        counter.join()
    assert ticks > before, "another thread ran while the array was mapped"


def test_scalar_forms_are_unchanged():
    scaler = fitted(quarnel.Standard)
    assert type(scaler.transform(1.0)) is float
    assert type(scaler.inverse_transform(3)) is float
    assert type(quarnel.inverse_transform_value(scaler, 2.0)) is float
    # NumPy scalars take the scalar form; 0-d arrays the array form.
    assert type(scaler.transform(np.float64(1.0))) is float
    assert scaler.transform(np.float32(0.5)) == scaler.transform(0.5)
    zero_d = scaler.transform(np.array(0.5, dtype=np.float32))
    assert isinstance(zero_d, np.ndarray) and zero_d.shape == () and zero_d.dtype == np.float32


@pytest.mark.parametrize(
    "bad",
    [np.arange(3), np.arange(3, dtype=np.float16), np.arange(3, dtype=">f8"),
     np.arange(3, dtype=np.complex128), [1.0, 2.0], "1.0", None],
    ids=["int64", "float16", "big-endian", "complex", "list", "str", "none"],
)
def test_other_inputs_raise_type_error(bad):
    scaler = fitted(quarnel.Standard)
    for mapped in (scaler.transform, scaler.inverse_transform,
                   lambda v: quarnel.inverse_transform_value(scaler, v)):
        with pytest.raises(TypeError):
            mapped(bad)


# --- meta_arrays ------------------------------------------------------------------------------


def built_dataset(tmp_path, target, rows, seed=None, percentage=1.0):
    in_dir = tmp_path / "in"
    in_dir.mkdir(exist_ok=True)
    for name, n in rows.items():
        lines = ["Date,Close"] + [f"{1_700_000_000 + 60 * r},{100 + r}" for r in range(n)]
        (in_dir / f"{name}.csv").write_text("\n".join(lines) + "\n")
    config = quarnel.create_config(in_dir, tmp_path / "out", ["Close"], 3, 2,
                                   target_column=target)
    m = quarnel.build_dataset(config, 1, False)
    return quarnel.get_dataset(m, percentage=percentage, seed=seed)


@pytest.mark.parametrize(("target", "seed", "percentage"),
                         [("Close", None, 1.0), ("Close", 5, 0.6), (None, 2, 1.0)],
                         ids=["ordered", "shuffled-part", "no-target"])
def test_meta_arrays_match_the_records(tmp_path, target, seed, percentage):
    ds = built_dataset(tmp_path, target, {"zed": 9, "abc": 12, "mmm": 7}, seed, percentage)
    cols = ds.meta_arrays()
    assert set(cols) == {"ticker", "tickers", "start_row", "end_row", "target_start",
                         "target_end", "start_time", "end_time", "target_start_time",
                         "target_end_time"}
    assert cols["tickers"] == ["ABC", "MMM", "ZED"], "sorted names"
    n = ds.n_windows()
    assert cols["ticker"].dtype == np.int32 and cols["ticker"].shape == (n,)
    for name in ("start_row", "end_row", "target_start", "target_end"):
        assert cols[name].dtype == np.int64 and cols[name].shape == (n,)
    absent = -1
    want = [(w.ticker, w.start_row, w.end_row,
             absent if w.target_start is None else w.target_start,
             absent if w.target_end is None else w.target_end) for w in ds.meta]
    got = [(cols["tickers"][c], s, e, ts, te) for c, s, e, ts, te in zip(
        cols["ticker"].tolist(), cols["start_row"].tolist(), cols["end_row"].tolist(),
        cols["target_start"].tolist(), cols["target_end"].tolist())]
    assert got == want
    if target is None:
        assert (cols["target_start"] == -1).all() and (cols["target_end"] == -1).all()
    assert ds.meta_arrays()["ticker"] is not cols["ticker"], "new arrays each call"


def test_meta_arrays_follow_assigned_meta():
    ds = quarnel.Dataset()
    assert ds.meta_arrays()["ticker"].shape == (0,) and ds.meta_arrays()["tickers"] == []
    names = ["b", "a", "b", "", "c", "a"]
    metas = []
    for i, name in enumerate(names):
        w = quarnel.WindowMeta()
        w.ticker, w.start_row, w.end_row = name, i, i + 10
        w.target_end = None if i % 2 else i + 20
        metas.append(w)
    ds.meta = metas
    cols = ds.meta_arrays()
    assert cols["tickers"] == ["", "a", "b", "c"]
    assert cols["ticker"].tolist() == [2, 1, 2, 0, 3, 1]
    assert cols["start_row"].tolist() == list(range(6))
    assert cols["target_end"].tolist() == [20, -1, 22, -1, 24, -1]
    ds.meta[0].ticker = "zz"
    assert ds.meta_arrays()["tickers"][-1] == "zz"
