"""Several target columns and scaled targets: Y against a NumPy reading of the CSV files, raw and
scaled, from CSV and from the row store; get_dataset against open_dataset; inverse_targets and
inverse_features against each ticker's own scaler; the configuration's mistakes; the command
line."""

import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quarnel

QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"
FEATURES = ["open", "close"]
TARGETS = ["volume", "close"]
COLUMNS = ["open", "close", "volume"]
KINDS = {"volume": quarnel.ScalerKind.LogStandard}
SEQ, HORIZON = 5, 3


@pytest.fixture(scope="module")
def in_dir(tmp_path_factory) -> pathlib.Path:
    d = tmp_path_factory.mktemp("targets_in")
    rng = np.random.default_rng(11)
    # Tickers on different scales, so that a window unscaled by another ticker's scaler shows.
    for ticker, rows, scale in (("AAA", 60, 1.0), ("BBB", 41, 30.0), ("CCC", 33, 0.01)):
        prices = np.round(scale * (100 + np.cumsum(rng.normal(0, 1, (rows, 2)), axis=0)), 5)
        volume = np.round(rng.lognormal(9, 1.5, rows))
        lines = ["Date,open,close,volume"]
        lines += [f"{1_700_000_000 + 86_400 * r},{p[0]!r},{p[1]!r},{v!r}"
                  for r, (p, v) in enumerate(zip(prices.tolist(), volume.tolist()))]
        (d / f"{ticker}.csv").write_text("\n".join(lines) + "\n")
    return d


def build(in_dir, out_dir, scale_targets, store_rows=False, **targets):
    targets = targets or {"target_columns": TARGETS}
    kinds = KINDS if "volume" in targets.get("target_columns", []) else quarnel.ScalerKind.Standard
    config = quarnel.create_config(in_dir, out_dir, FEATURES, SEQ, HORIZON, scaler_kind=kinds,
                                   store_rows=store_rows, scale_targets=scale_targets, **targets)
    quarnel.build_dataset(config, 2, False)
    return out_dir / "manifest.json"


def raw_columns(in_dir, ticker) -> np.ndarray:
    """The ticker's open, close, volume as float64 rows."""
    return np.loadtxt(in_dir / f"{ticker}.csv", delimiter=",", skiprows=1)[:, 1:]


def oracle_scaled(column: np.ndarray, kind) -> np.ndarray:
    if kind == quarnel.ScalerKind.LogStandard:
        logged = np.log1p(column)
        return (logged - logged.mean()) / logged.std()
    return (column - column.mean()) / column.std()


def same_bytes(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("store_rows", [False, True], ids=["csv", "row_store"])
@pytest.mark.parametrize("scale_targets", [False, True], ids=["raw", "scaled"])
def test_y_holds_every_target_raw_or_scaled_in_every_load(in_dir, tmp_path, scale_targets,
                                                           store_rows):
    path = build(in_dir, tmp_path / "out", scale_targets, store_rows)
    manifest = json.loads(path.read_text())
    assert manifest["target_columns"] == TARGETS and manifest["target_column"] is None
    assert manifest.get("scale_targets", False) is scale_targets

    ds = quarnel.get_dataset(path, seed=2)
    assert ds.Y.shape == (len(ds), HORIZON, 2) and ds.n_target_features() == 2
    meta = ds.meta_arrays()
    for code, ticker in enumerate(meta["tickers"]):
        raw = raw_columns(in_dir, ticker)
        picked = np.flatnonzero(meta["ticker"] == code)
        rows = meta["target_start"][picked][:, None] + np.arange(HORIZON)
        for t, name in enumerate(TARGETS):
            values = raw[:, COLUMNS.index(name)]
            got = ds.Y[picked, :, t]
            if not scale_targets:
                assert same_bytes(got, values[rows].astype(np.float32))
                continue
            kind = KINDS.get(name, quarnel.ScalerKind.Standard)
            np.testing.assert_allclose(got, oracle_scaled(values, kind)[rows], rtol=1e-5,
                                       atol=1e-5)
            # Bit for bit the transform X applies to the column.
            scaler = quarnel.get_feature_scaler(path, ticker, name)
            exact = np.array([[scaler.transform(v) for v in r] for r in values[rows]],
                             dtype=np.float32)
            assert same_bytes(got, exact)

    # open_dataset: materialised, taken and batched, the same bits.
    wd = quarnel.open_dataset(path, seed=2)
    assert same_bytes(wd.to_dataset().Y, ds.Y) and same_bytes(wd.to_dataset().X, ds.X)
    taken = wd.take(np.arange(len(wd))[::-1])
    assert same_bytes(taken.Y, ds.Y[::-1])
    x, y = wd[3]
    assert same_bytes(y, ds.Y[3])
    for batch in wd.batches(16, seed=4):
        assert same_bytes(batch.Y, ds.Y[batch.index]) and same_bytes(batch.X, ds.X[batch.index])


def test_a_target_that_is_a_feature_is_scaled_as_x_holds_it(in_dir, tmp_path):
    path = build(in_dir, tmp_path / "out", True, target_column="close")
    ds = quarnel.get_dataset(path, shuffle=False)
    meta = ds.meta_arrays()
    # The row a window's targets start at is the first input row of a later window of the same
    # ticker, whose X holds it scaled.
    start = {(t, s): a for a, (t, s) in enumerate(zip(meta["ticker"], meta["start_row"]))}
    close = FEATURES.index("close")
    checked = 0
    for a, (t, target_start) in enumerate(zip(meta["ticker"], meta["target_start"])):
        later = start.get((t, target_start))
        if later is not None:
            assert same_bytes(ds.Y[a, 0, 0], ds.X[later, 0, close])
            checked += 1
    assert checked > 0


def test_one_target_in_either_form_gives_the_same_tensors(in_dir, tmp_path):
    single = build(in_dir, tmp_path / "single", False, target_column="close")
    listed = build(in_dir, tmp_path / "listed", False, target_columns=["close"])
    a, b = quarnel.get_dataset(single, seed=5), quarnel.get_dataset(listed, seed=5)
    assert same_bytes(a.X, b.X) and same_bytes(a.Y, b.Y)
    assert a.Y.shape[2] == 1


@pytest.mark.parametrize("store_rows", [False, True], ids=["csv", "row_store"])
def test_inverse_targets_and_features_use_each_windows_own_ticker(in_dir, tmp_path, store_rows):
    path = build(in_dir, tmp_path / "out", True, store_rows)
    ds = quarnel.get_dataset(path, seed=7)
    wd = quarnel.open_dataset(path, seed=7)
    tickers = [m.ticker for m in ds.meta]
    scalers = {(t, c): quarnel.get_feature_scaler(path, t, c) for t in set(tickers)
               for c in COLUMNS}

    def expected(values, index, columns):
        out = np.empty(values.shape, dtype=np.float64)
        for k, w in enumerate(index):
            for c, name in enumerate(columns):
                scaler = scalers[(tickers[w], name)]
                out[k, ..., c] = [scaler.inverse_transform(float(v))
                                  for v in np.asarray(values[k, ..., c]).ravel()]
        return out

    # Y itself, every window: back to the raw targets up to float32 rounding, and exactly the
    # scalers' own inverse.
    back = ds.inverse_targets(ds.Y)
    assert back.dtype == np.float64 and back.shape == ds.Y.shape
    assert same_bytes(back, expected(ds.Y, range(len(ds)), TARGETS))
    assert same_bytes(wd.inverse_targets(ds.Y), back)
    raw = {t: raw_columns(in_dir, t) for t in set(tickers)}
    for k, m in enumerate(ds.meta[:20]):
        want = raw[m.ticker][m.target_start:m.target_end][:, [COLUMNS.index(c) for c in TARGETS]]
        np.testing.assert_allclose(back[k], want, rtol=2e-6)

    # A prediction for a batch: fewer steps than the horizon, windows by the batch's index.
    batch = next(iter(wd.batches(32, seed=1)))
    pred = np.random.default_rng(0).normal(size=(len(batch), 2, 2)).astype(np.float32)
    got = wd.inverse_targets(pred, batch.index)
    assert same_bytes(got, expected(pred, batch.index, TARGETS))
    assert same_bytes(ds.inverse_targets(pred, batch.index), got)
    assert pred.dtype == np.float32  # the caller's array is left alone

    # Features: X back to the raw input rows.
    features = ds.inverse_features(ds.X[:10], np.arange(10))
    assert same_bytes(features, expected(ds.X[:10], range(10), FEATURES))
    assert same_bytes(wd.inverse_features(batch.X, batch.index),
                      expected(batch.X, batch.index, FEATURES))
    m = ds.meta[0]
    np.testing.assert_allclose(features[0], raw[m.ticker][m.start_row:m.end_row + 1, :2],
                               rtol=2e-6)


def test_inverse_of_raw_targets_is_the_identity_and_bad_input_is_refused(in_dir, tmp_path):
    path = build(in_dir, tmp_path / "raw", False)
    ds = quarnel.get_dataset(path, seed=1)
    wd = quarnel.open_dataset(path, seed=1)
    assert same_bytes(ds.inverse_targets(ds.Y), ds.Y.astype(np.float64))
    n = len(ds)
    cases = [
        (lambda: ds.inverse_targets(ds.Y[:, :, :1]), ValueError,
         r"values must be shaped like Y: \(windows, \.\.\., 2\), got \(%d, 3, 1\)" % n),
        (lambda: ds.inverse_features(np.zeros(5)), ValueError, r"got \(5,\)$"),
        (lambda: ds.inverse_targets(ds.Y[:4]), ValueError,
         "Values for 4 windows without an index; the dataset has %d windows" % n),
        (lambda: wd.inverse_targets(ds.Y[:2], [0, n]), ValueError,
         "Window index %d is out of range for %d windows" % (n, n)),
        (lambda: wd.inverse_targets(ds.Y[:2], [0]), ValueError,
         "index has 1 windows, values have 2"),
        (lambda: wd.inverse_targets(ds.Y[:1], [0.5]), TypeError, "index must be"),
    ]
    for call, error, message in cases:
        with pytest.raises(error, match=message):
            call()
    none = quarnel.create_config(in_dir, tmp_path / "none", FEATURES, SEQ, HORIZON)
    quarnel.build_dataset(none, 2, False)
    bare = quarnel.get_dataset(tmp_path / "none" / "manifest.json")
    with pytest.raises(quarnel.ConfigError, match="The dataset has no target column"):
        bare.inverse_targets(np.zeros((len(bare), 1, 1)))


@pytest.mark.parametrize("arguments, message", [
    ({"target_column": "close", "target_columns": ["volume"]},
     "target_column and target_columns cannot both be given"),
    ({"target_columns": ["close", "close"]}, "target_columns names column 'close' twice"),
    ({"scale_targets": True}, "scale_targets needs a target"),
    ({"target_columns": ["close"], "scaler_kind": {"volume": quarnel.ScalerKind.Robust}},
     "scaler_kind names column 'volume', which is neither a feature column nor a target column"),
])
def test_config_refuses_mistakes(in_dir, tmp_path, arguments, message):
    with pytest.raises(quarnel.ConfigError, match=message):
        quarnel.create_config(in_dir, tmp_path / "out", FEATURES, SEQ, HORIZON, **arguments)


def test_a_missing_target_column_fails_the_build_by_name(in_dir, tmp_path):
    config = quarnel.create_config(in_dir, tmp_path / "out", FEATURES, SEQ, HORIZON,
                                   target_columns=["close", "spread"])
    with pytest.raises(quarnel.Error, match="Target column not found in CSV: spread"):
        quarnel.build_dataset(config, 2, False)


def test_command_line_builds_and_describes_several_scaled_targets(in_dir, tmp_path):
    out = tmp_path / "out"
    subprocess.run([QUARNEL, "build", in_dir, out, "--features", "open,close", "--seq-length",
                    str(SEQ), "--horizon", str(HORIZON), "--targets", "volume,close",
                    "--scale-targets", "--quiet"], check=True, capture_output=True)
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["target_columns"] == ["volume", "close"] and manifest["scale_targets"]
    info = subprocess.run([QUARNEL, "info", out], check=True, capture_output=True,
                          text=True).stdout
    assert "Targets:          volume, close" in info
    assert "TARGET SCALER (volume)" in info and "TARGET SCALER (close)" in info
    both = subprocess.run([QUARNEL, "build", in_dir, tmp_path / "both", "--features", "open",
                           "--seq-length", "3", "--horizon", "1", "--target", "close",
                           "--targets", "volume"], capture_output=True, text=True)
    assert both.returncode != 0 and "cannot both be given" in both.stderr
