"""Static covariates: per-ticker attributes given to a build, recorded in its manifest and carried
by every load, checked against a NumPy version of the encoding."""

import json
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import quarnel

QUARNEL = pathlib.Path(sys.executable).parent / "quarnel"
ROWS = {"aaa": 30, "bbb": 22, "ccc": 41, "ddd": 17}
# EEE is never built: its row still counts in the scaler and the vocabulary. CCC has no size.
STATIC = {
    "AAA": {"size": 1.0, "sector": "Tech"},
    "BBB": {"size": 4.0, "sector": "Energy"},
    "CCC": {"size": None, "sector": "Tech"},
    "DDD": {"size": 2.5, "sector": "Utilities"},
    "EEE": {"size": 10.0, "sector": "Materials"},
}


def write_csv(path: pathlib.Path, rows: int, offset: int) -> None:
    lines = ["Date,Open,Close"] + [
        f"{1_700_000_000 + 60 * r},{(r * 7 + offset) % 13 + 1},{(r * 5 + offset) % 17 + 2}"
        for r in range(rows)]
    path.write_text("\n".join(lines) + "\n")


def write_static_csv(path: pathlib.Path, table: dict) -> pathlib.Path:
    lines = ["ticker,size,sector"] + [
        f"{t.lower()},{'' if v['size'] is None else v['size']},{v['sector']}"
        for t, v in table.items()]
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.fixture
def config(in_dir, tmp_path):
    for i, (name, rows) in enumerate(ROWS.items()):
        write_csv(in_dir / f"{name}.csv", rows, offset=i)
    return quarnel.create_config(in_dir, tmp_path / "out", ["Open", "Close"], 4, 2,
                                 target_column="Close", scaler_kind=quarnel.Standard)


def oracle(fitted_on: dict, values: dict, tickers: list[str]) -> tuple[np.ndarray, np.ndarray]:
    """The encoding of `values[t]` for each of `tickers`, fitted on every row of `fitted_on`:
    sizes standard-scaled (population std, missing -> 0), sectors coded 1.. in sorted order,
    0 for a sector the fitted table lacks."""
    sizes = np.array([v["size"] for v in fitted_on.values() if v["size"] is not None])
    mean, std = sizes.mean(), sizes.std()
    vocabulary = sorted({v["sector"] for v in fitted_on.values() if v["sector"]})
    real = np.array([[np.float32((values[t]["size"] - mean) / std)
                      if values[t]["size"] is not None else 0.0] for t in tickers], np.float32)
    codes = np.array([[vocabulary.index(values[t]["sector"]) + 1
                       if values[t]["sector"] in vocabulary else 0] for t in tickers], np.int32)
    return real, codes


def assert_real(actual: np.ndarray, expected: np.ndarray) -> None:
    # The library's mean and deviation may differ from NumPy's in the last bit.
    assert actual.dtype == np.float32 and actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=1e-6, atol=1e-7)


def window_tickers(meta: dict) -> list[str]:
    return [meta["tickers"][c] for c in meta["ticker"]]


def static_forms(tmp_path):
    forms = {"dict": STATIC, "csv": write_static_csv(tmp_path / "static.csv", STATIC)}
    pa = pytest.importorskip("pyarrow")
    forms["arrow"] = pa.table({
        "ticker": list(STATIC),
        "size": pa.array([v["size"] for v in STATIC.values()], pa.float64()),
        "sector": pa.array([v["sector"] for v in STATIC.values()]).dictionary_encode(),
    })
    pl = pytest.importorskip("polars")
    forms["polars"] = pl.DataFrame({"ticker": list(STATIC),
                                    "size": [v["size"] for v in STATIC.values()],
                                    "sector": [v["sector"] for v in STATIC.values()]})
    pd = pytest.importorskip("pandas")
    forms["pandas"] = pd.DataFrame({"ticker": list(STATIC),
                                    "size": [v["size"] for v in STATIC.values()],
                                    "sector": [v["sector"] for v in STATIC.values()]})
    return forms


@pytest.mark.parametrize("form", ["dict", "csv", "arrow", "polars", "pandas"])
def test_every_load_carries_the_oracle_encoding(config, tmp_path, form):
    static = static_forms(tmp_path)[form]
    manifest = quarnel.build_dataset(config, verbose=False, static=static)
    assert manifest.static_real_columns == ["size"]
    assert manifest.static_categorical_columns == ["sector"]
    assert manifest.static_vocabularies == {"sector": ["Energy", "Materials", "Tech", "Utilities"]}
    assert manifest.find_stats("CCC").static_values == {"sector": "Tech"}

    out = tmp_path / "out"
    ds = quarnel.get_dataset(out / "manifest.json", seed=3)
    tickers = window_tickers(ds.meta_arrays())
    real, codes = oracle(STATIC, STATIC, tickers)
    s = ds.static
    assert s.real_columns == ["size"] and s.categorical_columns == ["sector"]
    assert s.vocabularies == manifest.static_vocabularies
    assert s.real.dtype == np.float32 and s.codes.dtype == np.int32
    assert s.real.shape == (len(ds), 1) and s.codes.shape == (len(ds), 1)
    assert_real(s.real, real)
    np.testing.assert_array_equal(s.codes, codes)

    wd = quarnel.open_dataset(out / "manifest.json", seed=3)
    np.testing.assert_array_equal(wd.static.real, s.real)
    np.testing.assert_array_equal(wd.to_dataset().static.codes, s.codes)
    picked = np.array([len(wd) - 1, 0, 5])
    batch = wd.take(picked)
    np.testing.assert_array_equal(batch.static.real, s.real[picked])
    np.testing.assert_array_equal(batch.static.codes, s.codes[picked])
    seen = np.concatenate([b.index for b in wd.batches(7, seed=1)])
    stacked = np.concatenate([b.static.codes for b in wd.batches(7, seed=1)])
    np.testing.assert_array_equal(stacked, s.codes[seen])

    pred = quarnel.get_prediction_windows(out / "manifest.json")
    names = [pred.tickers[c] for c in pred.ticker]
    assert_real(pred.static.real, oracle(STATIC, STATIC, names)[0])
    np.testing.assert_array_equal(pred.static.codes, oracle(STATIC, STATIC, names)[1])


def test_a_load_table_replaces_values_and_unknown_categories_get_code_zero(config, tmp_path):
    quarnel.build_dataset(config, verbose=False, static=STATIC)
    path = tmp_path / "out" / "manifest.json"
    # New attributes for two tickers, one with a sector the build never saw; extra columns are
    # ignored and the other tickers keep their recorded values.
    update = {"DDD": {"size": 7.0, "sector": "Crypto", "note": "x"},
              "AAA": {"size": 2.0, "sector": "Energy", "note": "y"}}
    merged = {**STATIC, **update}
    for load in (lambda: quarnel.get_dataset(path, static=update),
                 lambda: quarnel.open_dataset(path, static=update).to_dataset()):
        ds = load()
        tickers = window_tickers(ds.meta_arrays())
        real, codes = oracle(STATIC, merged, tickers)
        assert_real(ds.static.real, real)
        np.testing.assert_array_equal(ds.static.codes, codes)
        assert (ds.static.codes[np.array(tickers) == "DDD"] == 0).all()

    pred = quarnel.get_prediction_windows(path, static=update)
    names = [pred.tickers[c] for c in pred.ticker]
    np.testing.assert_array_equal(pred.static.codes, oracle(STATIC, merged, names)[1])
    from_wd = quarnel.open_dataset(path).get_prediction_windows(static=update)
    np.testing.assert_array_equal(from_wd.static.codes, pred.static.codes)
    np.testing.assert_array_equal(from_wd.static.real, pred.static.real)

    with pytest.raises(quarnel.ConfigError, match="'sector'"):
        quarnel.get_dataset(path, static={"AAA": {"size": 1.0}})
    with pytest.raises(quarnel.ConfigError, match="not a number"):
        quarnel.get_dataset(path, static={"AAA": {"size": "big", "sector": "Tech"}})


def test_a_ticker_missing_from_the_table_fails_unless_a_default_is_given(config, tmp_path):
    partial = {t: v for t, v in STATIC.items() if t != "DDD"}
    with pytest.raises(quarnel.ConfigError, match="DDD"):
        quarnel.build_dataset(config, verbose=False, static=partial)
    assert not (tmp_path / "out" / "manifest.json").exists()

    manifest = quarnel.build_dataset(config, verbose=False, static=partial,
                                     static_default={"size": 3, "sector": "Tech"})
    assert manifest.find_stats("DDD").static_values == {"size": "3", "sector": "Tech"}
    ds = quarnel.get_dataset(tmp_path / "out" / "manifest.json")
    tickers = window_tickers(ds.meta_arrays())
    filled = {**partial, "DDD": {"size": 3.0, "sector": "Tech"}}
    real, codes = oracle(partial, filled, tickers)
    assert_real(ds.static.real, real)
    np.testing.assert_array_equal(ds.static.codes, codes)

    with pytest.raises(quarnel.ConfigError, match="weight"):
        quarnel.build_dataset(config, verbose=False, static=partial, static_default={"weight": 1})


def test_shard_builds_merge_into_the_one_build(config, tmp_path):
    out = tmp_path / "out"
    whole = quarnel.build_dataset(config, verbose=False, static=STATIC)
    whole_load = quarnel.get_dataset(out / "manifest.json", seed=5)
    (out / "manifest.json").unlink()
    shards = [quarnel.build_dataset(config, verbose=False, static=STATIC, tickers=names,
                                    write_manifest=False)
              for names in (["AAA", "DDD"], ["BBB", "CCC"])]
    merged = quarnel.merge_manifests(shards)
    for name in ("static_real_columns", "static_real_mean", "static_real_std",
                 "static_categorical_columns", "static_vocabularies"):
        assert getattr(merged, name) == getattr(whole, name)
    assert [s.static_values for s in merged.ticker_stats] == \
        [s.static_values for s in whole.ticker_stats]
    merged_load = quarnel.get_dataset(out / "manifest.json", seed=5)
    np.testing.assert_array_equal(merged_load.static.real, whole_load.static.real)
    np.testing.assert_array_equal(merged_load.static.codes, whole_load.static.codes)

    # Shards fitted on different tables disagree on the encoding: the merge names it.
    other = {**STATIC, "FFF": {"size": 99.0, "sector": "Banks"}}
    # A shard does not join a dataset of another encoding...
    with pytest.raises(quarnel.DatasetIntegrityError, match="static_real_mean"):
        quarnel.build_dataset(config, verbose=False, static=other, tickers=["BBB"],
                              write_manifest=False)
    # ...and a merge refuses shards of two.
    (out / "manifest.json").unlink()
    odd = quarnel.build_dataset(config, verbose=False, static=other, tickers=["BBB", "CCC"],
                                write_manifest=False)
    with pytest.raises(quarnel.DatasetIntegrityError, match="static_real_mean"):
        quarnel.merge_manifests([shards[0], odd])


@pytest.mark.parametrize("table, error, words", [
    ({"AAA": {"size": True}}, TypeError, "must be a number, a str or None"),
    ({"AAA": ["Tech"]}, TypeError, "dicts"),
    (42, TypeError, "static must be"),
])
def test_static_tables_of_the_wrong_shape_are_refused(config, table, error, words):
    with pytest.raises(error, match=words):
        quarnel.build_dataset(config, verbose=False, static=table)


def test_an_arrow_table_needs_its_ticker_column_and_readable_types(config):
    pa = pytest.importorskip("pyarrow")
    with pytest.raises(quarnel.InputFormatError, match="no ticker column 'symbol'"):
        quarnel.build_dataset(config, verbose=False, static=pa.table({"ticker": ["AAA"]}),
                              static_ticker_column="symbol")
    flags = pa.table({"ticker": ["AAA"], "listed": [True]})
    with pytest.raises(quarnel.InputFormatError, match="'listed'"):
        quarnel.build_dataset(config, verbose=False, static=flags)


def test_pickling_keeps_static_covariates(config, tmp_path):
    quarnel.build_dataset(config, verbose=False, static=STATIC)
    path = tmp_path / "out" / "manifest.json"
    update = {"BBB": {"size": 9.0, "sector": "Unseen"}}
    wd = quarnel.open_dataset(path, seed=2, static=update)
    again = pickle.loads(pickle.dumps(wd))
    np.testing.assert_array_equal(again.static.real, wd.static.real)
    np.testing.assert_array_equal(again.static.codes, wd.static.codes)
    batch = wd.take([0, 1, len(wd) - 1])
    copy = pickle.loads(pickle.dumps(batch))
    np.testing.assert_array_equal(copy.static.real, batch.static.real)
    assert copy.static.vocabularies == batch.static.vocabularies
    pred = quarnel.get_prediction_windows(path, static=update)
    pred_copy = pickle.loads(pickle.dumps(pred))
    np.testing.assert_array_equal(pred_copy.static.codes, pred.static.codes)
    assert pred_copy.static.categorical_columns == ["sector"]
    loaded = quarnel.get_dataset(path)
    assert pickle.loads(pickle.dumps(loaded.static)).real_columns == ["size"]


def test_without_a_static_table_nothing_changes(config, tmp_path):
    manifest = quarnel.build_dataset(config, verbose=False)
    doc = json.loads((tmp_path / "out" / "manifest.json").read_text())
    keys = set(doc) | {k for entry in doc["ticker_stats"] for k in entry}
    assert not [k for k in keys if k.startswith("static")]
    assert manifest.static_vocabularies == {}
    wd = quarnel.open_dataset(tmp_path / "out" / "manifest.json")
    assert wd.static is None and wd.take([0]).static is None
    assert quarnel.get_dataset(manifest).static is None
    assert quarnel.get_prediction_windows(manifest).static is None


def test_the_command_line_builds_with_a_static_file_and_shows_it(config, tmp_path, in_dir):
    static = write_static_csv(tmp_path / "static.csv", STATIC)
    out = tmp_path / "cli_out"
    built = subprocess.run([QUARNEL, "build", in_dir, out, "--features", "Open,Close",
                            "--seq-length", "4", "--horizon", "2", "--static", static, "--quiet"],
                           capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    doc = json.loads((out / "manifest.json").read_text())
    assert doc["static_vocabularies"] == {"sector": ["Energy", "Materials", "Tech", "Utilities"]}
    info = subprocess.run([QUARNEL, "info", out / "manifest.json"], capture_output=True,
                          text=True, timeout=120)
    assert info.returncode == 0, info.stderr
    assert "size (real), sector (categorical, 4 categories)" in info.stdout
