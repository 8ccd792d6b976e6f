"""Ticker codes: one table per dataset, the sorted names of every ticker of its manifest, which
every load, stream and prediction set codes into whatever part of the dataset it holds."""

import json
import pathlib
import pickle

import numpy as np
import pytest

import quarnel

ROWS = {"aaa": 30, "bbb": 22, "ccc": 41, "ddd": 17}
SIZES = {"AAA": 1.0, "BBB": 4.0, "CCC": 2.0, "DDD": 8.0}
TABLE = ["AAA", "BBB", "CCC", "DDD"]
FIRST = 1_700_000_000


@pytest.fixture
def path(in_dir, tmp_path) -> pathlib.Path:
    """A dataset whose manifest lists its tickers out of name order, as older builds may."""
    for i, (name, rows) in enumerate(ROWS.items()):
        lines = ["Date,Open,Close"] + [
            f"{FIRST + 60 * r},{(r * 7 + i) % 13 + 1},{(r * 5 + i) % 17 + 2}" for r in range(rows)]
        (in_dir / f"{name}.csv").write_text("\n".join(lines) + "\n")
    config = quarnel.create_config(in_dir, tmp_path / "out", ["Open", "Close"], 4, 2,
                                   target_column="Close", scaler_kind=quarnel.Standard)
    quarnel.build_dataset(config, verbose=False,
                          static={t: {"size": s} for t, s in SIZES.items()})
    manifest = tmp_path / "out" / "manifest.json"
    content = json.loads(manifest.read_text())
    order = ["DDD", "AAA", "CCC", "BBB"]
    content["ticker_stats"].sort(key=lambda stats: order.index(stats["ticker"]))
    manifest.write_text(json.dumps(content))
    return manifest


def by_name(codes, table) -> list[str]:
    return [table[c] for c in codes]


# DDD's 17 rows end before the time range starts, and BBB has too few rows left in it.
LOADS = {
    "all": ({}, TABLE),
    "tickers": ({"tickers": ["DDD", "BBB"]}, ["BBB", "DDD"]),
    "time_range": ({"time_range": (np.datetime64(FIRST + 60 * 17, "s"), None)},
                   ["AAA", "CCC"]),
    "percentage": ({"percentage": 0.5, "seed": 4}, TABLE),
}


@pytest.mark.parametrize("kwargs,loaded", LOADS.values(), ids=LOADS.keys())
def test_every_load_codes_into_the_whole_sorted_table(path, kwargs, loaded):
    whole = quarnel.get_dataset(path, seed=1)
    size_of = dict(zip((m.ticker for m in whole.meta), whole.static.real[:, 0].tolist()))
    assert len(set(size_of.values())) == len(TABLE)

    ds = quarnel.get_dataset(path, **kwargs)
    names = [m.ticker for m in ds.meta]
    assert sorted(set(names)) == loaded
    meta = ds.meta_arrays()
    assert ds.tickers == meta["tickers"] == TABLE
    assert by_name(meta["ticker"], TABLE) == names
    assert ds.static.real[:, 0].tolist() == [size_of[n] for n in names]

    wd = quarnel.open_dataset(path, **kwargs)
    wd_meta = wd.meta_arrays()
    assert wd.tickers == wd_meta["tickers"] == TABLE
    wd_names = by_name(wd_meta["ticker"], TABLE)
    assert sorted(set(wd_names)) == loaded
    assert by_name(wd.to_dataset().meta_arrays()["ticker"], TABLE) == [
        m.ticker for m in wd.to_dataset().meta] == wd_names
    everything = wd.take(np.arange(len(wd)))
    np.testing.assert_array_equal(everything.ticker, wd_meta["ticker"])
    assert everything.static.real[:, 0].tolist() == [size_of[n] for n in wd_names]
    for rank in range(2):
        for batch in wd.batches(3, seed=2, shard=(rank, 2)):
            assert by_name(batch.ticker, TABLE) == [wd_names[i] for i in batch.index]
            assert batch.static.real[:, 0].tolist() == [size_of[wd_names[i]]
                                                        for i in batch.index]

    again = pickle.loads(pickle.dumps(wd))
    assert again.tickers == TABLE
    np.testing.assert_array_equal(again.take(np.arange(len(again))).ticker, everything.ticker)


@pytest.mark.parametrize("tickers", [None, ["DDD", "BBB"], ["CCC"]],
                         ids=["all", "two", "one"])
def test_prediction_sets_code_into_the_whole_sorted_table(path, tickers):
    sets = [quarnel.get_prediction_windows(path, tickers=tickers),
            quarnel.open_dataset(path, tickers=tickers).get_prediction_windows()]
    expected = sorted(tickers or TABLE)
    for pred in sets:
        assert pred.tickers == TABLE
        assert sorted(by_name(pred.ticker, TABLE)) == expected
        # Each window's static row is its own ticker's.
        real = dict(zip(by_name(pred.ticker, TABLE), pred.static.real[:, 0].tolist()))
        full = quarnel.get_prediction_windows(path)
        assert real == {n: v for n, v in zip(by_name(full.ticker, TABLE),
                                              full.static.real[:, 0].tolist()) if n in real}


def test_a_table_that_lacks_a_loaded_ticker_is_refused(path):
    wd = quarnel.open_dataset(path, tickers=["AAA"])
    state = wd.__getstate__()
    state["tickers"] = ["BBB"]
    with pytest.raises(quarnel.Error, match="^The ticker code table lacks ticker AAA$"):
        quarnel.WindowDataset.__new__(quarnel.WindowDataset).__setstate__(state)
