"""A scaler kind per column: create_config(scaler_kind={column: kind}), checked against a NumPy
oracle of each kind's formulas on the CSV values; inverses per kind, get_dataset against
open_dataset, the row store, the manifest, the command line and the mapping's mistakes."""

import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quarnel

QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"
FEATURES = ["open", "close", "volume"]
KINDS = {"volume": quarnel.ScalerKind.LogStandard, "close": quarnel.ScalerKind.Robust}
SEQ, HORIZON = 6, 2


@pytest.fixture(scope="module")
def in_dir(tmp_path_factory) -> pathlib.Path:
    d = tmp_path_factory.mktemp("kinds_in")
    rng = np.random.default_rng(5)
    for ticker, rows in (("AAA", 80), ("BBB", 57)):
        prices = np.round(100 + np.cumsum(rng.normal(0, 1, (rows, 2)), axis=0), 4)
        volume = np.round(rng.lognormal(10, 2, rows))
        lines = ["Date,open,close,volume"]
        lines += [f"{1_700_000_000 + 3_600 * r},{p[0]!r},{p[1]!r},{v!r}"
                  for r, (p, v) in enumerate(zip(prices.tolist(), volume.tolist()))]
        (d / f"{ticker}.csv").write_text("\n".join(lines) + "\n")
    return d


def build(in_dir, out_dir, kinds=KINDS, store_rows=False):
    config = quarnel.create_config(in_dir, out_dir, FEATURES, SEQ, HORIZON, target_column="close",
                                   scaler_kind=kinds, store_rows=store_rows)
    return quarnel.build_dataset(config, 2, False)


def csv_values(path: pathlib.Path) -> np.ndarray:
    return np.loadtxt(path, delimiter=",", skiprows=1)[:, 1:]


def oracle(column: np.ndarray, kind) -> np.ndarray:
    """The column scaled as its kind does, fitted on the whole column, in float64."""
    if kind == quarnel.ScalerKind.LogStandard:
        logged = np.log1p(column)
        return (logged - logged.mean()) / logged.std()
    if kind == quarnel.ScalerKind.Robust:
        q1, median, q3 = np.quantile(column, [0.25, 0.5, 0.75])
        return (column - median) / (q3 - q1)
    assert kind == quarnel.ScalerKind.Standard
    return (column - column.mean()) / column.std()


def same_bytes(a, b) -> bool:
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("store_rows", [False, True], ids=["csv", "row_store"])
def test_each_column_is_scaled_by_its_own_kind(in_dir, tmp_path, store_rows):
    manifest = build(in_dir, tmp_path / "out", store_rows=store_rows)
    assert manifest.column_scaler_kinds == KINDS
    assert manifest.scaler_kind == quarnel.ScalerKind.Standard
    ds = quarnel.get_dataset(tmp_path / "out" / "manifest.json", seed=1)
    wd = quarnel.open_dataset(tmp_path / "out" / "manifest.json", seed=1)
    assert same_bytes(wd.to_dataset().X, ds.X) and same_bytes(wd.to_dataset().Y, ds.Y)

    tickers = sorted({m.ticker for m in ds.meta})
    assert tickers == ["AAA", "BBB"]
    expected = {}
    for ticker in tickers:
        raw = csv_values(in_dir / f"{ticker}.csv")
        kinds = [KINDS.get(name, quarnel.ScalerKind.Standard) for name in FEATURES]
        expected[ticker] = np.stack([oracle(raw[:, j], k) for j, k in enumerate(kinds)], axis=1)
        # Each scaler is of its column's kind and inverts its own scaling.
        for j, (name, kind) in enumerate(zip(FEATURES, kinds)):
            scaler = quarnel.get_feature_scaler(tmp_path / "out" / "manifest.json", ticker, name)
            assert scaler.params.kind == kind
            back = scaler.inverse_transform(expected[ticker][:, j])
            np.testing.assert_allclose(back, raw[:, j], rtol=1e-12)
    for i, meta in enumerate(ds.meta):
        want = expected[meta.ticker][meta.start_row:meta.start_row + SEQ]
        np.testing.assert_allclose(ds.X[i], want.astype(np.float32), rtol=2e-6, atol=2e-6)
    done = subprocess.run([QUARNEL, "verify", tmp_path / "out"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_unmapped_columns_and_the_default_kind_are_as_without_a_mapping(in_dir, tmp_path):
    """A mapping that gives a column the default kind builds the dataset of no mapping."""
    plain = build(in_dir, tmp_path / "plain", kinds=quarnel.ScalerKind.Standard)
    mapped = build(in_dir, tmp_path / "mapped", kinds={"open": quarnel.ScalerKind.Standard})
    assert plain.column_scaler_kinds == {}
    plain_doc = json.loads((tmp_path / "plain" / "manifest.json").read_text())
    assert "column_scaler_kinds" not in plain_doc
    doc = json.loads((tmp_path / "mapped" / "manifest.json").read_text())
    assert doc["column_scaler_kinds"] == {"open": "standard"}
    for a, b in zip(plain.ticker_stats, mapped.ticker_stats, strict=True):
        assert a.feature_scalers == b.feature_scalers
    x_plain = quarnel.get_dataset(tmp_path / "plain" / "manifest.json", seed=2).X
    x_mapped = quarnel.get_dataset(tmp_path / "mapped" / "manifest.json", seed=2).X
    assert same_bytes(x_plain, x_mapped)


def test_a_changed_kind_fails_the_load(in_dir, tmp_path):
    build(in_dir, tmp_path / "out")
    path = tmp_path / "out" / "manifest.json"
    doc = json.loads(path.read_text())
    doc["column_scaler_kinds"]["volume"] = "min_max"
    path.write_text(json.dumps(doc, indent=4))
    message = ("Scaler of column 'volume' in ticker {} is log_standard, but the manifest gives "
               "the column min_max")
    first = doc["ticker_stats"][0]["ticker"]
    for load in (quarnel.get_dataset, quarnel.open_dataset):
        with pytest.raises(quarnel.DatasetIntegrityError) as raised:
            load(path)
        assert str(raised.value) == message.format(first)
    with pytest.raises(quarnel.DatasetIntegrityError) as raised:
        quarnel.get_feature_scaler(path, "BBB", "volume")
    assert str(raised.value) == message.format("BBB")


BAD_MAPPINGS = [
    ({"high": quarnel.ScalerKind.Robust}, quarnel.ConfigError,
     "scaler_kind names column 'high', which is neither a feature column nor the target column"),
    ({"close": "robust"}, quarnel.ConfigError,
     "scaler_kind: the kind of column 'close' must be a ScalerKind, not 'robust'"),
    ({3: quarnel.ScalerKind.Robust}, quarnel.ConfigError,
     "scaler_kind: a column name must be a str, not 3"),
    ([("close", quarnel.ScalerKind.Robust)], TypeError,
     "scaler_kind must be a ScalerKind or a mapping from column name to ScalerKind, not list"),
]


@pytest.mark.parametrize("kinds,error,message", BAD_MAPPINGS)
def test_a_bad_mapping_says_what_is_wrong(in_dir, tmp_path, kinds, error, message):
    with pytest.raises(error) as raised:
        quarnel.create_config(in_dir, tmp_path / "out", FEATURES, SEQ, HORIZON,
                              target_column="close", scaler_kind=kinds)
    assert str(raised.value) == message


def test_command_line_builds_and_shows_the_mapping(in_dir, tmp_path):
    done = subprocess.run([QUARNEL, "build", in_dir, tmp_path / "cli", "--features",
                           ",".join(FEATURES), "--seq-length", str(SEQ), "--horizon",
                           str(HORIZON), "--target", "close", "--quiet", "--scaler",
                           "standard,volume=log_standard,close=robust"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    build(in_dir, tmp_path / "api")
    cli = quarnel.get_dataset(tmp_path / "cli" / "manifest.json", seed=4)
    assert same_bytes(cli.X, quarnel.get_dataset(tmp_path / "api" / "manifest.json", seed=4).X)
    docs = [json.loads((tmp_path / d / "manifest.json").read_text()) for d in ("cli", "api")]
    assert docs[0]["column_scaler_kinds"] == docs[1]["column_scaler_kinds"] == {
        "close": "robust", "volume": "log_standard"}
    info = subprocess.run([QUARNEL, "info", tmp_path / "cli" / "manifest.json"],
                          capture_output=True, text=True)
    assert "Column scalers:   close=robust, volume=log_standard\n" in info.stdout

    for scaler, error in (("robust,standard", "--scaler has two kinds without a column"),
                          ("volume=log", "unknown scaler 'log'"),
                          ("close=robust,close=min_max", "names column 'close' twice")):
        done = subprocess.run([QUARNEL, "build", in_dir, tmp_path / "bad", "--features",
                               ",".join(FEATURES), "--seq-length", "3", "--horizon", "1",
                               "--scaler", scaler], capture_output=True, text=True)
        assert done.returncode != 0 and error in done.stderr, done.stderr
