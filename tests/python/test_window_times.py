"""The times next to each window's rows in meta_arrays(), checked against the CSV files, and the
time order of loads with shuffle=False."""

import pathlib
import pickle

import numpy as np
import pytest

import quarnel

NAT = np.datetime64("NaT", "ns")
TIME_KEYS = ["start_time", "end_time", "target_start_time", "target_end_time"]


def write_csv(path: pathlib.Path, times: list[str], seed: int) -> None:
    rng = np.random.default_rng(seed)
    close = rng.uniform(10.0, 20.0, len(times))
    lines = ["Date,close,volume"]
    lines += [f"{t},{float(c)!r},{i}" for i, (t, c) in enumerate(zip(times, close))]
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def in_dir(tmp_path_factory) -> pathlib.Path:
    """Three tickers whose files are not all in time order, with irregular gaps."""
    d = tmp_path_factory.mktemp("times_in")
    rng = np.random.default_rng(7)
    # Epoch seconds in file order, gaps of one to three days.
    seconds = 1_700_000_000 + np.cumsum(rng.integers(1, 4, 50)) * 86_400
    write_csv(d / "aaa.csv", [str(s) for s in seconds], 1)
    # ISO date-times written newest first.
    minutes = np.cumsum(rng.integers(1, 90, 41)) * np.timedelta64(1, "m")
    instants = np.datetime64("2021-06-01T09:30") + minutes
    write_csv(d / "bbb.csv", [str(t).replace("T", " ") for t in instants[::-1]], 2)
    # Dates in a shuffled order.
    days = np.datetime64("2019-01-01") + np.sort(rng.choice(400, 33, replace=False))
    write_csv(d / "ccc.csv", [str(t) for t in rng.permutation(days)], 3)
    return d


def csv_times(path: pathlib.Path) -> np.ndarray:
    """The row times of a CSV file in time order, parsed by NumPy."""
    cells = [line.split(",")[0] for line in path.read_text().splitlines()[1:]]
    if cells[0].isdigit():
        times = np.array([int(c) for c in cells], dtype="datetime64[s]")
    else:
        times = np.array([c.replace(" ", "T") for c in cells], dtype="datetime64[ns]")
    return np.sort(times.astype("datetime64[ns]"), kind="stable")


BUILDS = {
    "after-window": dict(target_column="close"),
    "window-start": dict(target_column="close",
                         target_alignment=quarnel.TargetAlignment.WindowStart),
    "no-target": dict(target_column=None),
}


@pytest.fixture(scope="module", params=list(BUILDS), ids=list(BUILDS))
def built(request, in_dir, tmp_path_factory):
    config = quarnel.create_config(in_dir, tmp_path_factory.mktemp("times_out"),
                                   ["close", "volume"], 5, 3, **BUILDS[request.param])
    return quarnel.build_dataset(config, 2, False)


def expected_times(in_dir: pathlib.Path, cols: dict) -> dict:
    """Each window's bounding row times, from the rows meta_arrays names."""
    times = {name: csv_times(in_dir / f"{name.lower()}.csv") for name in cols["tickers"]}
    out = {key: np.full(len(cols["ticker"]), NAT) for key in TIME_KEYS}
    for i, code in enumerate(cols["ticker"]):
        ts = times[cols["tickers"][code]]
        out["start_time"][i] = ts[cols["start_row"][i]]
        out["end_time"][i] = ts[cols["end_row"][i]]
        if cols["target_start"][i] >= 0:
            out["target_start_time"][i] = ts[cols["target_start"][i]]
            out["target_end_time"][i] = ts[cols["target_end"][i] - 1]
    return out


def assert_same_columns(a: dict, b: dict) -> None:
    assert a.keys() == b.keys()
    for key in a:
        if key == "tickers":
            assert a[key] == b[key]
        else:
            assert a[key].dtype == b[key].dtype and a[key].tobytes() == b[key].tobytes(), key


LOADS = [(1.0, 3, None), (0.5, 11, None),
         (1.0, 5, ("2019-06", np.datetime64("2021-06-01T12:00")))]
LOAD_IDS = ["all", "half", "time-range"]


@pytest.mark.parametrize("percentage, seed, time_range", LOADS, ids=LOAD_IDS)
@pytest.mark.parametrize("shuffle", [True, False], ids=["shuffled", "time-order"])
def test_meta_times_are_the_csv_times_of_the_window_rows(in_dir, built, percentage, seed,
                                                         time_range, shuffle):
    load = {"seed": seed, "time_range": time_range, "shuffle": shuffle}
    ds = quarnel.get_dataset(built, percentage, 2, **load)
    wd = quarnel.open_dataset(built, percentage, 2, **load)
    cols = ds.meta_arrays()
    assert set(TIME_KEYS) <= cols.keys()
    want = expected_times(in_dir, cols)
    for key in TIME_KEYS:
        assert cols[key].dtype == np.dtype("datetime64[ns]")
        np.testing.assert_array_equal(cols[key], want[key], err_msg=key)
    assert_same_columns(wd.meta_arrays(), cols)
    no_target = cols["target_start"] < 0
    assert np.isnat(cols["target_start_time"][no_target]).all()
    assert not np.isnat(cols["target_end_time"][~no_target]).any()
    assert not np.isnat(cols["start_time"]).any()
    if built.target_column is not None:
        assert (~no_target).any()


@pytest.mark.parametrize("percentage, seed, time_range", LOADS, ids=LOAD_IDS)
def test_unshuffled_get_and_open_agree_bit_for_bit(built, percentage, seed, time_range):
    ds = quarnel.get_dataset(built, percentage, 2, seed=seed, time_range=time_range, shuffle=False)
    wd = quarnel.open_dataset(built, percentage, 2, seed=seed, time_range=time_range, shuffle=False)
    path = quarnel.open_dataset(built.output_dir / "manifest.json", percentage, 1, seed=seed,
                                time_range=time_range, shuffle=False)
    again = pickle.loads(pickle.dumps(wd))
    for other in (wd, path, again):
        assert_same_columns(other.meta_arrays(), ds.meta_arrays())
        whole = other.to_dataset()
        assert whole.X.tobytes() == ds.X.tobytes() and whole.Y.tobytes() == ds.Y.tobytes()
    batches = list(wd.batches(7, shuffle=False))
    assert np.concatenate([b.index for b in batches]).tolist() == list(range(len(wd)))
    assert np.concatenate([b.X for b in batches]).tobytes() == ds.X.tobytes()
    if ds.Y.size:
        assert np.concatenate([b.Y for b in batches]).tobytes() == ds.Y.tobytes()


@pytest.mark.parametrize("percentage, seed, time_range", LOADS, ids=LOAD_IDS)
def test_unshuffled_windows_are_in_time_order_within_tickers_in_manifest_order(
        built, percentage, seed, time_range):
    cols = quarnel.get_dataset(built, percentage, 2, seed=seed, time_range=time_range,
                               shuffle=False).meta_arrays()
    names = np.array(cols["tickers"])[cols["ticker"]]
    blocks = [names[0]] + [b for a, b in zip(names, names[1:]) if a != b]
    manifest_order = [s.ticker for s in built.ticker_stats]
    assert len(blocks) == len(set(blocks)), "each ticker's windows come together"
    assert blocks == [t for t in manifest_order if t in blocks]
    for name in blocks:
        mine = names == name
        assert (np.diff(cols["start_row"][mine]) > 0).all()
        assert (np.diff(cols["start_time"][mine].astype(np.int64)) >= 0).all()


@pytest.mark.parametrize("percentage, seed, time_range", LOADS, ids=LOAD_IDS)
def test_shuffle_changes_only_the_order_within_each_ticker(built, percentage, seed, time_range):
    default = quarnel.get_dataset(built, percentage, 2, seed=seed, time_range=time_range)
    drawn = quarnel.get_dataset(built, percentage, 2, seed=seed, time_range=time_range,
                                shuffle=True)
    ordered = quarnel.get_dataset(built, percentage, 2, seed=seed, time_range=time_range,
                                  shuffle=False)
    assert_same_columns(default.meta_arrays(), drawn.meta_arrays())
    assert default.X.tobytes() == drawn.X.tobytes()

    def windows(ds):
        cols = ds.meta_arrays()
        keys = list(zip(np.array(cols["tickers"])[cols["ticker"]], cols["start_row"].tolist()))
        return {key: (ds.X[i].tobytes(), ds.Y[i].tobytes() if ds.Y.size else b"")
                for i, key in enumerate(keys)}, keys

    drawn_windows, drawn_keys = windows(drawn)
    ordered_windows, ordered_keys = windows(ordered)
    assert drawn_windows == ordered_windows
    # The same tickers in the same places; the drawn order differs inside a ticker.
    by_ticker: dict = {}
    for key in drawn_keys:
        by_ticker.setdefault(key[0], []).append(key)
    assert ordered_keys == [key for keys in by_ticker.values() for key in sorted(keys)]
    assert drawn_keys != ordered_keys

