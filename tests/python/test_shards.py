"""Shard builds, merged manifests, loads of named tickers and a build on a local Dask cluster."""

import fcntl
import pathlib
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarnel

EXAMPLES = pathlib.Path(__file__).parents[2] / "examples"
# Rows per ticker: different lengths, so that shards and tickers differ in size.
ROWS = {"aaa": 40, "bbb": 25, "ccc": 60, "ddd": 12, "eee": 33, "fff": 50}


def write_csv(path: pathlib.Path, rows: int, offset: int = 0) -> None:
    lines = ["Date,Open,Close"] + [
        f"{1_700_000_000 + 60 * r},{(r * 7 + offset) % 13 + 1},{(r * 5 + offset) % 17 + 2}"
        for r in range(rows)]
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture
def dataset_dirs(in_dir, tmp_path):
    """Six tickers of different lengths and the configuration of their dataset."""
    for i, (name, rows) in enumerate(ROWS.items()):
        write_csv(in_dir / f"{name}.csv", rows, offset=i)
    config = quarnel.create_config(in_dir, tmp_path / "out", ["Open", "Close"], 4, 2,
                                   target_column="Close", scaler_kind=quarnel.Standard)
    return config, tmp_path / "out"


def window_files(out: pathlib.Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(out.glob("*_windows.parquet"))}


def without_timestamp(manifest: quarnel.ManifestContent) -> quarnel.ManifestContent:
    copy = pickle.loads(pickle.dumps(manifest))
    copy.build_timestamp = ""
    return copy


def loaded(dataset: quarnel.Dataset) -> tuple[np.ndarray, np.ndarray, list[tuple]]:
    meta = [(m.ticker, m.start_row, m.end_row, m.target_start, m.target_end)
            for m in dataset.meta]
    return np.array(dataset.X), np.array(dataset.Y), meta


def full_build(config, out: pathlib.Path):
    """A single-process build of every ticker: its manifest, window files and seeded load;
    the output directory is left empty for the build that is compared with it."""
    manifest = quarnel.build_dataset(config, verbose=False)
    files = window_files(out)
    data = loaded(quarnel.get_dataset(out / "manifest.json", 0.6, seed=7))
    shutil.rmtree(out)
    out.mkdir()
    return manifest, files, data


def assert_same_dataset(merged, out: pathlib.Path, reference) -> None:
    manifest, files, data = reference
    assert merged.build_timestamp != ""
    assert without_timestamp(merged) == without_timestamp(manifest)
    on_disk = quarnel.get_dataset(out / "manifest.json", 0.6, seed=7)
    assert window_files(out) == files
    x, y, meta = loaded(on_disk)
    assert meta == data[2]
    np.testing.assert_array_equal(x, data[0])
    np.testing.assert_array_equal(y, data[1])


def test_shards_merge_into_the_dataset_of_one_build(dataset_dirs, capfd):
    config, out = dataset_dirs
    reference = full_build(config, out)
    order = [s.ticker for s in reference[0].ticker_stats]

    capfd.readouterr()
    first = quarnel.build_dataset(config, tickers=[order[5], order[0], order[3]],
                                  write_manifest=False)
    printed = capfd.readouterr().out
    assert "Found 3 tickers\n" in printed and "Tickers processed: 3\n" in printed
    assert "Wrote manifest to" not in printed
    assert printed.count("] Read ") == 3
    assert [s.ticker for s in first.ticker_stats] == [order[0], order[3], order[5]]
    assert (first.total_tickers, first.total_windows) == (
        3, sum(s.windows_created for s in first.ticker_stats))
    assert not (out / "manifest.json").exists()

    second = quarnel.build_dataset(config, verbose=False, tickers=(order[4], order[2], order[1]),
                                   write_manifest=False)
    # Shard manifests travel between processes as pickles.
    shards = [pickle.loads(pickle.dumps(m)) for m in (second, first)]
    merged = quarnel.merge_manifests(shards)
    assert_same_dataset(merged, out, reference)


@pytest.mark.parametrize("tickers, message", [
    (["ZZZ", "AAA", "XYZ"], "Tickers not found in the input directory: XYZ, ZZZ"),
    (["aaa"], "Tickers not found in the input directory: aaa"),
    ([], "The list of tickers to build is empty"),
], ids=["unknown", "file-name-not-ticker", "empty"])
def test_a_shard_of_unknown_tickers_fails_before_writing(dataset_dirs, tickers, message):
    config, out = dataset_dirs
    with pytest.raises(RuntimeError) as excinfo:
        quarnel.build_dataset(config, verbose=False, tickers=tickers)
    assert str(excinfo.value) == message
    assert list(out.iterdir()) == []


def test_a_ticker_list_is_not_a_string(dataset_dirs):
    config, _ = dataset_dirs
    with pytest.raises(TypeError):
        quarnel.build_dataset(config, verbose=False, tickers="AAA")


def test_merging_refuses_shards_that_do_not_fit_together(dataset_dirs):
    config, _ = dataset_dirs
    a = quarnel.build_dataset(config, verbose=False, tickers=["AAA"], write_manifest=False)
    b = quarnel.build_dataset(config, verbose=False, tickers=["BBB", "AAA"],
                              write_manifest=False)
    with pytest.raises(RuntimeError, match="^Ticker AAA is in more than one shard: "
                                           "shard 0 and shard 1$"):
        quarnel.merge_manifests([a, b])
    b = quarnel.build_dataset(config, verbose=False, tickers=["BBB"], write_manifest=False)
    b.seq_length = 5
    with pytest.raises(RuntimeError, match="^Shard manifests differ in seq_length: "
                                           "shard 0 and shard 1$"):
        quarnel.merge_manifests([a, b])
    with pytest.raises(RuntimeError, match="^No shard manifests to merge$"):
        quarnel.merge_manifests([])


def run_shard(config, tickers):
    code = textwrap.dedent(f"""
        import pickle, sys, quarnel
        config = pickle.loads({pickle.dumps(config)!r})
        shard = quarnel.build_dataset(config, verbose=False, tickers={tickers!r},
                                      write_manifest=False)
        sys.stdout.buffer.write(pickle.dumps(shard))
    """)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def test_shards_in_other_processes_run_while_the_directory_is_locked(dataset_dirs):
    config, out = dataset_dirs
    reference = full_build(config, out)
    order = [s.ticker for s in reference[0].ticker_stats]

    # The directory is locked here, as a build or a merge holds it: shards that write no
    # manifest take no lock and run, two at the same time.
    with open(out / ".quarnel.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        processes = [run_shard(config, order[0::2]), run_shard(config, order[1::2])]
        results = [p.communicate(timeout=120) for p in processes]
        assert [p.returncode for p in processes] == [0, 0], [r[1] for r in results]
        with pytest.raises(RuntimeError, match="^Output directory is in use by another build"):
            quarnel.merge_manifests([pickle.loads(r[0]) for r in results])
    merged = quarnel.merge_manifests([pickle.loads(r[0]) for r in results])
    assert_same_dataset(merged, out, reference)


def test_a_merge_can_write_elsewhere(dataset_dirs, tmp_path):
    config, out = dataset_dirs
    shard = quarnel.build_dataset(config, verbose=False, tickers=["CCC"], write_manifest=False)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    merged = quarnel.merge_manifests([shard], output_dir=elsewhere)
    assert not (out / "manifest.json").exists()
    assert (elsewhere / "manifest.json").exists()
    assert merged.output_dir == out and merged.total_tickers == 1


def by_window(dataset: quarnel.Dataset) -> dict[tuple, tuple[bytes, bytes]]:
    """Each window's inputs and targets by its metadata, whatever the order of the windows."""
    x, y, meta = loaded(dataset)
    return {m: (x[i].tobytes(), y[i].tobytes()) for i, m in enumerate(meta)}


def test_loads_of_named_tickers_hold_only_their_windows(dataset_dirs, monkeypatch):
    config, out = dataset_dirs
    manifest = quarnel.build_dataset(config, verbose=False)
    whole = by_window(quarnel.get_dataset(manifest))
    for tickers in (["CCC"], ["FFF", "AAA", "FFF"]):
        expected = {m: v for m, v in whole.items() if m[0] in tickers}
        for source in (manifest, out / "manifest.json"):
            assert by_window(quarnel.get_dataset(source, tickers=tickers)) == expected
            # A seed draws the same windows in the same order again.
            draws = [loaded(quarnel.get_dataset(source, 0.5, seed=3, tickers=tickers))
                     for _ in range(2)]
            assert draws[0][2] == draws[1][2] and len(draws[0][2]) < len(expected)
            np.testing.assert_array_equal(draws[0][0], draws[1][0])
    # The manifest given stays whole.
    assert manifest.total_tickers == len(ROWS)

    # By path from another working directory: the relative output directory is found beside
    # manifest.json, as without tickers.
    monkeypatch.chdir(out.parent)
    relative = quarnel.create_config(config.input_dir, "rel-out", ["Open", "Close"], 4, 2,
                                     target_column="Close")
    quarnel.build_dataset(relative, verbose=False)
    monkeypatch.chdir(out)
    path = out.parent / "rel-out" / "manifest.json"
    assert by_window(quarnel.get_dataset(path, tickers=["BBB"])) == {
        m: v for m, v in by_window(quarnel.get_dataset(path)).items() if m[0] == "BBB"}

    for source in (manifest, out / "manifest.json"):
        with pytest.raises(RuntimeError, match="^Tickers not found in the manifest: XXX, YYY$"):
            quarnel.get_dataset(source, tickers=["YYY", "AAA", "XXX"])


def test_opened_datasets_of_named_tickers_hold_only_their_windows(dataset_dirs):
    config, out = dataset_dirs
    manifest = quarnel.build_dataset(config, verbose=False)
    whole = by_window(quarnel.get_dataset(manifest))
    # One rank's part of a data-parallel job: its tickers only.
    for source in (manifest, out / "manifest.json"):
        opened = quarnel.open_dataset(source, tickers=["EEE", "BBB"])
        assert opened.tickers == sorted(s.ticker for s in manifest.ticker_stats)
        assert {opened.tickers[c] for c in opened.meta_arrays()["ticker"]} == {"BBB", "EEE"}
        assert by_window(opened.to_dataset()) == {
            m: v for m, v in whole.items() if m[0] in ("BBB", "EEE")}
        with pytest.raises(RuntimeError, match="^Tickers not found in the manifest: QQQ$"):
            quarnel.open_dataset(source, tickers=["QQQ"])


def test_the_dask_example_builds_the_dataset_of_one_build(dataset_dirs, monkeypatch):
    pytest.importorskip("distributed")
    from distributed import Client, LocalCluster

    config, out = dataset_dirs
    reference = full_build(config, out)
    # The worker processes start with this sys.path, so they import the example too.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import dask_build

    # Largest files first, each to the lightest shard: the two smallest files join the two
    # shards of the middle-sized ones.
    plan = dask_build.plan_shards(pathlib.Path(config.input_dir), 4)
    assert sorted(map(sorted, plan)) == [["AAA", "DDD"], ["BBB", "EEE"], ["CCC"], ["FFF"]]
    with (LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                       dashboard_address=None) as cluster,
          Client(cluster) as client):
        merged = dask_build.build_on_cluster(client, config)
    assert_same_dataset(merged, out, reference)


def shard_child(config, tickers, kill: str) -> subprocess.CompletedProcess:
    """A shard build in its own process, killed with SIGKILL `kill`: "before_commit" once every
    ticker is built (its progress callback kills it), "after_return" once the build returned,
    "never" not at all (it prints its manifest)."""
    code = textwrap.dedent(f"""
        import os, pickle, signal, sys, quarnel
        config = pickle.loads({pickle.dumps(config)!r})
        def progress(done, total):
            if {kill!r} == "before_commit" and done == total:
                os.kill(os.getpid(), signal.SIGKILL)
        shard = quarnel.build_dataset(config, thread_count=1, verbose=False, tickers={tickers!r},
                                      write_manifest=False, progress=progress)
        if {kill!r} == "after_return":
            os.kill(os.getpid(), signal.SIGKILL)
        sys.stdout.buffer.write(pickle.dumps(shard))
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=120)


def test_shard_builds_leave_the_live_dataset_whole_until_their_merge(dataset_dirs, tmp_path):
    """Shards of new data built into the directory of a live dataset, some killed before their
    commit, some after their build returned: the live dataset loads with the same tensors until
    the merge, which makes the new dataset, equal to one build of it, and cleans up."""
    config, out = dataset_dirs
    config.store_rows = True  # the live dataset reads its rows from its store, not the CSVs
    in_dir = pathlib.Path(config.input_dir)
    quarnel.build_dataset(config, verbose=False)
    live = loaded(quarnel.get_dataset(out / "manifest.json", seed=7))
    live_files = {p.name: p.read_bytes() for p in out.iterdir()}

    for i, (name, rows) in enumerate(ROWS.items()):
        write_csv(in_dir / f"{name}.csv", rows + 9, offset=i + 3)
    new_config = pickle.loads(pickle.dumps(config))
    new_config.output_dir = str(tmp_path / "reference")
    quarnel.build_dataset(new_config, verbose=False)
    reference = loaded(quarnel.get_dataset(tmp_path / "reference" / "manifest.json", seed=7))
    assert not np.array_equal(reference[0], live[0])

    shards = []
    for tickers, kill in [(["AAA", "BBB"], "before_commit"), (["AAA", "BBB"], "after_return"),
                          (["CCC", "DDD"], "never"), (["EEE"], "after_return"),
                          (["AAA", "BBB"], "never"), (["EEE", "FFF"], "never")]:
        child = shard_child(config, tickers, kill)
        if kill == "never":
            assert child.returncode == 0, child.stderr.decode()
            shards.append(pickle.loads(child.stdout))
        else:
            assert child.returncode == -signal.SIGKILL, child.stderr.decode()
        # The live dataset, its files byte for byte and its tensors, and verify finds it sound.
        assert {p.name: p.read_bytes() for p in out.iterdir() if p.name in live_files} == live_files
        x, y, meta = loaded(quarnel.get_dataset(out / "manifest.json", seed=7))
        assert meta == live[2]
        np.testing.assert_array_equal(x, live[0])
        np.testing.assert_array_equal(y, live[1])
        done = subprocess.run([pathlib.Path(sys.executable).parent / "quarnel", "verify", out],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
    assert all(s.shard_id for s in shards)

    merged = quarnel.merge_manifests(shards)
    assert merged.shard_id == ""
    x, y, meta = loaded(quarnel.get_dataset(out / "manifest.json", seed=7))
    assert meta == reference[2]
    np.testing.assert_array_equal(x, reference[0])
    np.testing.assert_array_equal(y, reference[1])
    # What the killed shards and the merged ones staged is gone.
    assert sorted(p.name for p in out.iterdir() if not p.name.startswith(".")) == sorted(
        p.name for p in (tmp_path / "reference").iterdir() if not p.name.startswith("."))
    # A build of every ticker removes what a shard staged and no merge took, as a merge does.
    assert shard_child(config, ["AAA"], "after_return").returncode == -signal.SIGKILL
    assert [p.name for p in out.iterdir() if ".shard-" in p.name] != []
    quarnel.build_dataset(config, verbose=False)
    assert [p.name for p in out.iterdir() if ".shard-" in p.name] == []
