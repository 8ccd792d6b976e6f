import gc
import math
import pathlib

import numpy as np
import pytest

import quarnel

NONE_KIND = quarnel.ScalerKind.__members__["None"]


def test_column_stats_defaults():
    cs = quarnel.ColumnStats()
    assert (cs.mean, cs.std, cs.median, cs.iqr, cs.min, cs.max) == (0.0, 1.0, 0.0, 1.0, 0.0, 0.0)
    assert cs.n_samples == 0
    assert isinstance(cs.n_samples, int)
    assert isinstance(cs.std, float)


def test_record_defaults():
    sp = quarnel.ScalerParams()
    assert sp.kind == NONE_KIND
    assert sp.clip_lo is None and sp.clip_hi is None
    assert (sp.stats.std, sp.stats.iqr, sp.stats.n_samples) == (1.0, 1.0, 0)

    fsp = quarnel.FeatureScalerParams()
    assert fsp.feature == ""
    assert fsp.params.kind == NONE_KIND
    assert fsp.params.clip_hi is None

    fs = quarnel.FittedScaler()
    assert fs.params.kind == NONE_KIND
    assert fs.params.stats.mean == 0.0


def test_fields_read_back_what_was_assigned():
    cs = quarnel.ColumnStats()
    cs.mean, cs.std, cs.median, cs.iqr, cs.min, cs.max = 1.5, 2.5, 3, -4.0, -1e300, 1e300
    cs.n_samples = 2**64 - 1
    assert (cs.mean, cs.std, cs.median, cs.iqr, cs.min, cs.max) == (
        1.5, 2.5, 3.0, -4.0, -1e300, 1e300)
    assert cs.n_samples == 2**64 - 1

    sp = quarnel.ScalerParams()
    sp.kind = quarnel.Robust
    sp.clip_lo = -2
    sp.clip_hi = 2.5
    assert sp.kind == quarnel.ScalerKind.Robust
    assert sp.clip_lo == -2.0 and isinstance(sp.clip_lo, float)
    assert sp.clip_hi == 2.5
    sp.clip_lo = None
    assert sp.clip_lo is None

    fsp = quarnel.FeatureScalerParams()
    fsp.feature = "close"
    assert fsp.feature == "close"


def test_class_typed_fields_are_references_into_the_owner():
    sp = quarnel.ScalerParams()
    sp.stats.mean = 5.0
    assert sp.stats.mean == 5.0

    fsp = quarnel.FeatureScalerParams()
    fsp.params.stats.iqr = 7.0
    fsp.params.kind = quarnel.MinMax
    assert fsp.params.stats.iqr == 7.0
    assert fsp.params.kind == quarnel.ScalerKind.MinMax

    # A reference keeps its owner alive.
    stats = quarnel.FeatureScalerParams().params.stats
    gc.collect()
    stats.median = 3.0
    assert stats.median == 3.0


def test_assigning_a_record_copies_it():
    cs = quarnel.ColumnStats()
    cs.mean = 4.0
    sp = quarnel.ScalerParams()
    sp.stats = cs
    cs.mean = 9.0
    assert sp.stats.mean == 4.0

    fsp = quarnel.FeatureScalerParams()
    fsp.params = sp
    sp.kind = quarnel.Standard
    assert fsp.params.kind == NONE_KIND
    assert fsp.params.stats.mean == 4.0


def test_fitted_scaler_params_is_a_read_only_copy():
    fs = quarnel.FittedScaler()
    fs.params.stats.mean = 5.0
    assert fs.params.stats.mean == 0.0
    p = fs.params
    p.kind = quarnel.Standard
    assert fs.params.kind == NONE_KIND
    assert fs.params is not fs.params
    with pytest.raises(AttributeError):
        fs.params = quarnel.ScalerParams()


@pytest.mark.parametrize(
    ("factory", "name", "bad"),
    [
        (quarnel.ColumnStats, "n_samples", -1),
        (quarnel.ColumnStats, "n_samples", 2**64),
        (quarnel.ColumnStats, "n_samples", 1.5),
        (quarnel.ColumnStats, "mean", "1.0"),
        (quarnel.ColumnStats, "std", None),
        (quarnel.ScalerParams, "kind", 1),
        (quarnel.ScalerParams, "kind", quarnel.TimeMode.UTC_NS),
        (quarnel.ScalerParams, "stats", 3),
        (quarnel.ScalerParams, "stats", quarnel.ScalerParams()),
        (quarnel.ScalerParams, "clip_lo", "low"),
        (quarnel.FeatureScalerParams, "feature", 3),
        (quarnel.FeatureScalerParams, "params", quarnel.ColumnStats()),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else (
        repr(v) if isinstance(v, (int, float, str)) else type(v).__name__),
)
def test_bad_assignment_raises_type_error_and_keeps_the_field(factory, name, bad):
    obj = factory()
    before = getattr(obj, name)
    with pytest.raises(TypeError):
        setattr(obj, name, bad)
    after = getattr(obj, name)
    if isinstance(before, (int, float, str, type(None), quarnel.ScalerKind)):
        assert after == before
    else:
        assert type(after) is type(before)


@pytest.mark.parametrize("cls", [quarnel.ColumnStats, quarnel.ScalerParams,
                                 quarnel.FittedScaler, quarnel.FeatureScalerParams])
def test_no_dynamic_attributes_and_no_constructor_arguments(cls):
    obj = cls()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        cls(1)


def test_default_fitted_scaler_is_identity_with_keyword_value():
    fs = quarnel.FittedScaler()
    assert fs.transform(2.5) == 2.5
    assert fs.transform(value=-3) == -3.0
    assert fs.inverse_transform(value=7.25) == 7.25
    assert math.isnan(fs.transform(math.nan))
    assert quarnel.inverse_transform_value(fs, 4.0) == 4.0
    assert quarnel.inverse_transform_value(scaler=fs, value=1) == 1.0
    with pytest.raises(TypeError):
        fs.transform("1.0")
    with pytest.raises(TypeError):
        quarnel.inverse_transform_value(quarnel.ScalerParams(), 1.0)


def test_stub_declares_the_scaling_names():
    stub = (pathlib.Path(__file__).parents[2] / "quarnel.pyi").read_text()
    for name in ("class ColumnStats", "class ScalerParams", "class FittedScaler",
                 "class FeatureScalerParams",
                 "def inverse_transform_value(scaler: FittedScaler, value: float) -> float"):
        assert name in stub


# A FittedScaler with real parameters comes only from a manifest lookup.
def _fitted(kind, stats, clip_lo=None, clip_hi=None):
    fsp = quarnel.FeatureScalerParams()
    fsp.feature = "close"
    fsp.params.kind = kind
    for field, value in stats.items():
        setattr(fsp.params.stats, field, value)
    fsp.params.clip_lo = clip_lo
    fsp.params.clip_hi = clip_hi
    ts = quarnel.TickerStats()
    ts.ticker = "AAA"
    ts.feature_scalers = [fsp]
    m = quarnel.ManifestContent()
    m.ticker_stats = [ts]
    m.build_ticker_index()
    return quarnel.get_feature_scaler(m, "AAA", "close")


@pytest.mark.parametrize(
    ("kind", "stats", "raw", "scaled"),
    [
        (quarnel.Standard, {"mean": 10.0, "std": 2.0}, 13.0, 1.5),
        (quarnel.Standard, {"mean": 10.0, "std": 1e-13}, 14.0, 4.0),
        (quarnel.ZeroStandard, {"std": 4.0}, 14.0, 3.5),
        (quarnel.MinMax, {"min": 5.0, "max": 5.0}, 7.0, 2.0),
        (quarnel.Robust, {"median": 3.0, "iqr": 4.0}, 11.0, 2.0),
        (quarnel.LogStandard, {"mean": 0.5, "std": 0.5}, math.e - 1, 1.0),
    ],
    ids=["standard", "tiny-std", "zero-standard", "flat-min-max", "robust", "log-standard"],
)
def test_fitted_scaler_round_trip(kind, stats, raw, scaled):
    s = _fitted(kind, stats)
    assert s.params.kind == kind
    assert s.transform(raw) == pytest.approx(scaled, abs=1e-12)
    assert quarnel.inverse_transform_value(s, s.transform(raw)) == pytest.approx(raw, abs=1e-12)
    assert s.inverse_transform(value=scaled) == pytest.approx(raw, abs=1e-12)


def test_fitted_scaler_clips_but_inverse_ignores_bounds():
    s = _fitted(NONE_KIND, {}, clip_lo=-1.0, clip_hi=1.0)
    assert [s.transform(x) for x in (5.0, -5.0, 0.5)] == [1.0, -1.0, 0.5]
    assert s.inverse_transform(5.0) == 5.0
    log = _fitted(quarnel.LogStandard, {"mean": 0.5, "std": 0.5}, clip_lo=0.0)
    # At or below -1 there is no logarithm: the value is missing, whatever the bounds.
    assert math.isnan(log.transform(-1.0)) and math.isnan(log.transform(-5.0))
    assert math.isinf(log.transform(math.inf)) and math.isnan(log.inverse_transform(math.nan))


# A LogStandard column with values at, just below and far below -1 among usable ones.
LOG_VALUES = [0.5, -1.0, 2.0, 3.0, -1.0000001, 0.25, 7.0, -3.0, 1.0, 4.0, 0.0, 9.0,
              -1.0, 2.5, 6.0, 0.75]


@pytest.fixture(scope="module", params=[False, True], ids=["csv", "row-store"])
def log_dataset(request, tmp_path_factory):
    base = tmp_path_factory.mktemp("log")
    (base / "in").mkdir()
    lines = ["Date,v,close"] + [f"{1_600_000_000 + 86_400 * i},{v!r},{10 + i}"
                                for i, v in enumerate(LOG_VALUES)]
    (base / "in" / "A.csv").write_text("\n".join(lines) + "\n")
    config = quarnel.create_config(str(base / "in"), str(base / "out"), ["v"], 4, 1,
                                   target_column="close", store_rows=request.param,
                                   scaler_kind={"v": quarnel.ScalerKind.LogStandard})
    return quarnel.build_dataset(config, verbose=False), base / "out" / "manifest.json"


def test_log_standard_values_at_or_below_minus_one_are_missing_on_every_path(log_dataset):
    manifest, path = log_dataset
    raw = np.array(LOG_VALUES)
    usable = np.log1p(raw[raw > -1.0])
    scaler = quarnel.get_feature_scaler(manifest, "A", "v")
    # The fit leaves them out, as it leaves out any missing value.
    assert scaler.params.stats.n_samples == len(usable)
    assert scaler.params.stats.mean == pytest.approx(usable.mean(), rel=1e-12)
    want = np.where(raw > -1.0, (np.log1p(np.where(raw > -1.0, raw, 0.0)) - usable.mean())
                    / usable.std(), np.nan).astype(np.float32)
    ds = quarnel.get_dataset(str(path), shuffle=False)
    assert len(ds) == len(raw) - 4
    for i, meta in enumerate(ds.meta):
        np.testing.assert_allclose(ds.X[i, :, 0], want[meta.start_row:meta.start_row + 4],
                                   rtol=1e-6, err_msg=f"window {i}")
    wd = quarnel.open_dataset(str(path), shuffle=False)
    np.testing.assert_array_equal(wd.to_dataset().X, ds.X)
    np.testing.assert_array_equal(wd.take(list(range(len(wd)))).X, ds.X)
    newest = quarnel.get_prediction_windows(manifest)
    np.testing.assert_allclose(newest.X[0, :, 0], want[-4:], rtol=1e-6)
    # Unscaled, a missing value stays missing and the others come back.
    back = scaler.inverse_transform(ds.X[:, :, 0])
    assert np.array_equal(np.isnan(back), np.isnan(ds.X[:, :, 0]))
    assert np.isnan(back).any()
    assert math.isnan(scaler.transform(-1.0)) and math.isnan(quarnel.inverse_transform_value(
        scaler, math.nan))
