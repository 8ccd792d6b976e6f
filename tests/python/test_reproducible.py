"""Reproducible datasets: one set of rows gives the same files, manifest, loads and batches from
every source and every directory order; a saved batch state continues after its dataset moved."""
import gzip
import json
import pathlib
import random
import re
from typing import Any

import numpy as np
import pytest

import quarnel

pa = pytest.importorskip("pyarrow")

FEATURES = ["open", "close"]
# File stems whose name order differs from their tickers' order ("AB" < "aa" < "ab" by bytes,
# tickers AA < AB < ... once upper-cased), with mixed cases and a compressed file.
STEMS = ["zed", "aa", "AB", "Mid", "b2", "q"]
ROWS = {"zed": 90, "aa": 140, "AB": 75, "Mid": 120, "b2": 60, "q": 101}


def sample_rows() -> dict[str, list[Any]]:
    rng = np.random.default_rng(3)
    rows: dict[str, list[Any]] = {"Date": [], "ticker": [], "open": [], "close": []}
    for stem in STEMS:
        close = 40.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, ROWS[stem])))
        for i, c in enumerate(close):
            rows["Date"].append(1_600_000_000 + 86_400 * i)
            rows["ticker"].append(stem)
            rows["open"].append(float(c * rng.uniform(0.98, 1.02)))
            rows["close"].append(float(c))
    return rows


def csv_text(rows: dict[str, list[Any]], stem: str) -> bytes:
    lines = ["Date,open,close"]
    for d, t, o, c in zip(rows["Date"], rows["ticker"], rows["open"], rows["close"]):
        if t == stem:
            lines.append(f"{d},{o!r},{c!r}")
    return ("\n".join(lines) + "\n").encode()


def write_csv_dir(rows: dict[str, list[Any]], directory: pathlib.Path, order_seed: int,
                  gzipped: bool = False) -> pathlib.Path:
    """The files created in a random order."""
    directory.mkdir()
    stems = list(STEMS)
    random.Random(order_seed).shuffle(stems)
    for stem in stems:
        text = csv_text(rows, stem)
        if gzipped:
            (directory / f"{stem}.csv.gz").write_bytes(gzip.compress(text, mtime=0))
        else:
            (directory / f"{stem}.csv").write_bytes(text)
    return directory


def shuffled_table(rows: dict[str, list[Any]]) -> Any:
    """The rows as one table, rows (and so tickers) in a random order."""
    order = np.random.default_rng(5).permutation(len(rows["Date"]))
    return pa.table({k: [v[i] for i in order] for k, v in rows.items()})


def config(input_dir: pathlib.Path | None, output_dir: pathlib.Path) -> Any:
    return quarnel.create_config(input_dir, output_dir, FEATURES, 8, 2, target_column="close",
                                 store_rows=True)


# Fields that tell where the rows came from and when the files were written: the build's time,
# the directories, the source, the CSV file each ticker was read from (a table has none), and
# whether its rows had to be put in time order (the shuffled table's had, the files' had not).
SOURCE_FIELDS = ["build_timestamp", "input_dir", "input_dir_absolute", "output_dir", "source"]
TICKER_SOURCE_FIELDS = ["csv_size", "csv_mtime_ns", "csv_checksum", "rows_file_mtime_ns",
                        "times_file_mtime_ns", "was_sorted"]


def comparable_manifest(out: pathlib.Path) -> dict[str, Any]:
    doc = json.loads((out / "manifest.json").read_text())
    for key in SOURCE_FIELDS:
        doc.pop(key, None)
    for stats in doc["ticker_stats"]:
        for key in TICKER_SOURCE_FIELDS:
            stats.pop(key, None)
    return doc


def data_files(out: pathlib.Path) -> dict[str, bytes]:
    return {p.relative_to(out).as_posix(): p.read_bytes() for p in sorted(out.rglob("*"))
            if p.is_file() and p.name != "manifest.json" and not p.name.startswith(".")}


@pytest.fixture(scope="module")
def builds(tmp_path_factory: pytest.TempPathFactory) -> dict[str, pathlib.Path]:
    tmp = tmp_path_factory.mktemp("reproducible")
    rows = sample_rows()
    outs = {}
    for name, order_seed, gzipped in [("csv", 1, False), ("csv-other-order", 2, False),
                                      ("csv.gz", 3, True)]:
        write_csv_dir(rows, tmp / f"in-{name}", order_seed, gzipped)
        outs[name] = tmp / f"out-{name}"
        quarnel.build_dataset(config(tmp / f"in-{name}", outs[name]), thread_count=2,
                              verbose=False)
    outs["table"] = tmp / "out-table"
    quarnel.build_dataset(config(None, outs["table"]), thread_count=2, verbose=False,
                          source=shuffled_table(rows), ticker_column="ticker")
    return outs


OTHERS = ["csv-other-order", "csv.gz", "table"]


def test_the_tickers_come_in_name_order(builds):
    manifest = json.loads((builds["csv"] / "manifest.json").read_text())
    assert [s["ticker"] for s in manifest["ticker_stats"]] == ["AA", "AB", "B2", "MID", "Q",
                                                                "ZED"]


@pytest.mark.parametrize("other", OTHERS, ids=OTHERS)
def test_every_source_writes_the_same_bytes(builds, other):
    files = data_files(builds["csv"])
    assert any(name.endswith("_windows.parquet") for name in files)
    assert any(name.endswith(".npy") for name in files)
    assert data_files(builds[other]) == files
    assert comparable_manifest(builds[other]) == comparable_manifest(builds["csv"])


def loads(out: pathlib.Path, seed: int) -> dict[str, np.ndarray]:
    manifest = str(out / "manifest.json")
    arrays: dict[str, np.ndarray] = {}
    for percentage in [1.0, 0.4]:
        got = quarnel.get_dataset(manifest, percentage=percentage, seed=seed)
        arrays[f"{percentage}.X"], arrays[f"{percentage}.Y"] = got.X, got.Y
        for key, column in got.meta_arrays().items():
            arrays[f"{percentage}.meta.{key}"] = np.asarray(column)
        wd = quarnel.open_dataset(manifest, percentage=percentage, seed=seed)
        arrays[f"{percentage}.tickers"] = np.asarray(wd.tickers)
        for name, kwargs in [("keyed", {}), ("fisher-yates", {"permutation": "fisher-yates"})]:
            batches = list(wd.batches(7, seed=seed + 1, epoch=2, **kwargs))
            arrays[f"{percentage}.{name}.index"] = np.concatenate([b.index for b in batches])
            arrays[f"{percentage}.{name}.ticker"] = np.concatenate([b.ticker for b in batches])
            arrays[f"{percentage}.{name}.X"] = np.concatenate([b.X for b in batches])
    return arrays


@pytest.mark.parametrize("seed", [0, 12345], ids=["seed-0", "seed-12345"])
def test_one_seed_loads_and_batches_alike_from_every_source(builds, seed):
    want = loads(builds["csv"], seed)
    for other in OTHERS:
        got = loads(builds[other], seed)
        assert got.keys() == want.keys()
        for key in want:
            assert got[key].dtype == want[key].dtype, (other, key)
            assert got[key].tobytes() == want[key].tobytes(), (other, key)


def epoch_indices(wd, state=None, skip=0, **kwargs) -> list[int]:
    it = wd.batches(5, epoch=1, state=state, **kwargs)
    return [int(i) for b in list(it)[skip:] for i in b.index]


@pytest.mark.parametrize("store_rows, moved_part", [(True, "."), (False, "out")],
                         ids=["store-and-input-moved", "csv-dataset-moved"])
def test_a_state_continues_after_the_dataset_moved(tmp_path, store_rows, moved_part):
    """A dataset with a row store moved with its input directory, and one that reads its CSV
    files moved away from them: a state saved before the move continues after it."""
    home = tmp_path / "home"
    home.mkdir()
    write_csv_dir(sample_rows(), home / "in", 1)
    quarnel.build_dataset(
        quarnel.create_config(home / "in", home / "out", FEATURES, 8, 2, target_column="close",
                              store_rows=store_rows),
        thread_count=2, verbose=False)
    wd = quarnel.open_dataset(home / "out" / "manifest.json", percentage=0.7, seed=4)
    whole = epoch_indices(wd, seed=9)
    it = wd.batches(5, seed=9, epoch=1)
    taken = [int(i) for _ in range(6) for i in next(it).index]
    state = json.loads(json.dumps(it.state_dict()))
    del it, wd
    moved = tmp_path / "moved"
    moved.mkdir()
    (home / moved_part).rename(moved / "tree")
    out = moved / "tree" / "out" if moved_part == "." else moved / "tree"
    reopened = quarnel.open_dataset(out / "manifest.json", percentage=0.7, seed=4)
    rest = epoch_indices(reopened, state=state)
    assert taken + rest == whole


def mismatch_cases():
    return [
        (dict(seed=8), "the state was saved with seed 7; this dataset was opened with seed 8"),
        (dict(), "the state was saved with seed 7; this dataset was opened without a seed"),
        (dict(seed=7, percentage=0.5),
         "the state was saved with percentage 1; this dataset was opened with percentage 0.5"),
        (dict(seed=7, shuffle=False),
         "the state was saved with shuffle=True; this dataset was opened with shuffle=False"),
        (dict(seed=7, time_range=(None, "2020-11-02")),
         "the state was saved without a time range; this dataset was opened with time range "
         "(None, 1604275200000000000) ns"),
    ]


@pytest.mark.parametrize("opened, message", mismatch_cases(),
                         ids=["other-seed", "no-seed", "percentage", "order", "time-range"])
def test_a_state_of_another_load_says_what_differs(builds, opened, message):
    manifest = builds["csv"] / "manifest.json"
    it = quarnel.open_dataset(manifest, seed=7).batches(4, seed=1)
    next(it)
    state = json.loads(json.dumps(it.state_dict()))
    other = quarnel.open_dataset(manifest, **opened)
    with pytest.raises(quarnel.ConfigError,
                       match="^" + re.escape("cannot continue from this state: " + message) + "$"):
        other.batches(4, state=state)


def test_a_state_of_other_data_or_without_its_load_names_the_fingerprints(builds):
    wd = quarnel.open_dataset(builds["csv"] / "manifest.json", seed=7)
    it = wd.batches(4, seed=1)
    next(it)
    state = it.state_dict()
    # The table build's manifest differs in its source: other data to a saved state.
    other = quarnel.open_dataset(builds["table"] / "manifest.json", seed=7)
    with pytest.raises(quarnel.ConfigError, match="it was saved from another dataset"):
        other.batches(4, state=state)
    # A state that did not record its load (as saved by earlier releases) is judged by its
    # fingerprint alone.
    older = {k: v for k, v in state.items() if k != "load"}
    with pytest.raises(quarnel.ConfigError, match="it was saved from another dataset"):
        quarnel.open_dataset(builds["csv"] / "manifest.json", seed=8).batches(4, state=older)
    assert len(wd.batches(4, state=older)) == len(it) - 1
