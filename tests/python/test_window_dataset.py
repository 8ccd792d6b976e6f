"""open_dataset and WindowDataset: the same windows and values as get_dataset, cut on demand;
shuffled, sharded batches; pickling by reopening; argument errors; Ctrl-C during an epoch."""

import gc
import json
import pathlib
import re
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarnel

FEATURES = ["open", "close", "volume"]
KINDS = [getattr(quarnel.ScalerKind, name) for name in quarnel.ScalerKind.__members__]
ROWS = {"AAA": 60, "BBB": 37, "CCC": 45, "DDD": 9}


def write_ticker(path: pathlib.Path, seed: int, rows: int) -> None:
    """Random walks with empty cells (NaN after loading), an infinity and a constant column."""
    rng = np.random.default_rng(seed)
    close = 50.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, rows)))
    columns = {
        "open": close * rng.uniform(0.98, 1.02, rows),
        "close": close,
        "volume": rng.integers(1_000, 1_000_000, rows).astype(np.float64),
    }
    columns["open"][rng.choice(rows, 3, replace=False)] = np.nan
    columns["close"][rows // 2] = np.nan
    columns["volume"][rows - 2] = np.inf
    lines = ["Date," + ",".join(columns)]
    for r in range(rows):
        cells = ["" if np.isnan(c[r]) else repr(float(c[r])) for c in columns.values()]
        lines.append(f"{1_700_000_000 + 86_400 * r}," + ",".join(cells))
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def in_dir(tmp_path_factory) -> pathlib.Path:
    d = tmp_path_factory.mktemp("window_in")
    for seed, (ticker, rows) in enumerate(ROWS.items()):
        write_ticker(d / f"{ticker.lower()}.csv", seed, rows)
    return d


def build(in_dir, out_dir, kind=quarnel.ScalerKind.Standard, target="close", seq=6, horizon=3):
    config = quarnel.create_config(in_dir, out_dir, FEATURES, seq, horizon, target_column=target,
                                   scaler_kind=kind)
    return quarnel.build_dataset(config, 2, False)


@pytest.fixture(scope="module")
def built(in_dir, tmp_path_factory):
    return build(in_dir, tmp_path_factory.mktemp("window_out"))


def same_bytes(a, b) -> bool:
    """Equal shape, dtype and bits (NaN payloads included)."""
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def epoch(wd, **kwargs) -> list:
    return list(wd.batches(**kwargs))


@pytest.mark.parametrize("target", ["close", None], ids=["target", "no-target"])
@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
def test_whole_epochs_equal_get_dataset_bit_for_bit(in_dir, tmp_path, kind, target):
    manifest = build(in_dir, tmp_path / "out", kind, target)
    for percentage, seed, time_range in [(1.0, 3, None), (0.4, 11, None),
                                         (1.0, 5, (1_700_000_000 * 10**9 + 86_400 * 10**9 * 8,
                                                   None))]:
        ds = quarnel.get_dataset(manifest, percentage, 2, seed=seed, time_range=time_range)
        wd = quarnel.open_dataset(manifest, percentage, 2, seed=seed, time_range=time_range)
        assert len(wd) == len(ds) == ds.n_windows() and wd.seed == seed
        assert (wd.seq_length(), wd.n_features()) == ds.X.shape[1:]
        assert wd.horizon() == ds.horizon() == (ds.Y.shape[1] if target else 0)
        ours, theirs = wd.meta_arrays(), ds.meta_arrays()
        assert ours["tickers"] == theirs["tickers"]
        for column in ("ticker", "start_row", "end_row", "target_start", "target_end"):
            assert same_bytes(ours[column], theirs[column]), column
        seen = []
        for batch in wd.batches(7, seed=seed, epoch=1):
            assert same_bytes(batch.X, ds.X[batch.index])
            assert same_bytes(batch.Y, ds.Y[batch.index] if target else np.zeros((0, 0, 0),
                                                                                 np.float32))
            seen.extend(batch.index.tolist())
        assert sorted(seen) == list(range(len(wd)))
        assert seen != list(range(len(wd))), "shuffled"
        for i in (0, len(wd) // 2, -1):
            x, y = wd[i]
            assert same_bytes(x, ds.X[i])
            assert same_bytes(y, ds.Y[i] if target else np.zeros((0, 0), np.float32))
        whole = wd.to_dataset()
        assert same_bytes(whole.X, ds.X) and same_bytes(whole.Y, ds.Y)
        assert whole.meta == ds.meta


QUESTIONS = ["__len__", "n_windows", "seq_length", "n_features", "n_target_features", "horizon",
             "aligned_by_window_and_time"]


# A WindowDataset answers each question of a Dataset as the Dataset it materialises does: with and
# without a target, with a horizon equal to the window length (aligned) or not. The counts after
# the window count: seq_length, n_features, n_target_features, horizon, aligned.
@pytest.mark.parametrize("target, seq, horizon, answers", [
    ("close", 6, 3, (6, 3, 1, 3, False)),
    ("close", 4, 4, (4, 3, 1, 4, True)),
    (None, 6, 3, (6, 3, 0, 0, False)),
], ids=["target", "aligned", "no-target"])
def test_window_dataset_answers_the_questions_of_its_dataset(in_dir, tmp_path, target, seq,
                                                             horizon, answers):
    manifest = build(in_dir, tmp_path / "out", target=target, seq=seq, horizon=horizon)
    wd = quarnel.open_dataset(manifest, 0.5, seed=1)
    n = len(wd)
    assert 0 < n < manifest.total_windows
    for source in (wd, wd.to_dataset(), quarnel.get_dataset(manifest, 0.5, seed=1)):
        got = tuple(getattr(source, q)() for q in QUESTIONS)
        assert got == (n, n, *answers), type(source).__name__


def test_empty_datasets_answer_alike():
    empty = quarnel.Dataset()
    assert tuple(getattr(empty, q)() for q in QUESTIONS) == (0, 0, 0, 0, 0, 0, True)
    assert len(empty) == 0


def test_the_path_overload_and_take_match_get_dataset(built):
    path = built.output_dir / "manifest.json"
    ds = quarnel.get_dataset(path, 0.7, 1, seed=4)
    wd = quarnel.open_dataset(path, 0.7, 1, seed=4)
    picks = [3, -1, 0, 3, len(wd) - 2]
    for indices in (picks, np.array(picks, dtype=np.int16), np.array(picks[:2], dtype=np.int64)):
        batch = wd.take(indices)
        expected = [i % len(wd) for i in np.asarray(indices).tolist()]
        assert batch.index.dtype == np.int64 and batch.index.tolist() == expected
        assert same_bytes(batch.X, ds.X[expected]) and same_bytes(batch.Y, ds.Y[expected])
    empty = wd.take([])
    assert empty.X.shape == (0, wd.seq_length(), wd.n_features()) and empty.Y.shape == (0, 3, 1)
    unsigned = wd.take(np.array([1, 2], dtype=np.uint64))
    assert unsigned.index.tolist() == [1, 2]


def test_orders_depend_on_seed_and_epoch_only(built):
    one = quarnel.open_dataset(built, thread_count=1, seed=2)
    many = quarnel.open_dataset(built, thread_count=3, seed=2)

    def order(wd, **kwargs):
        return [b.index.tolist() for b in wd.batches(5, **kwargs)]

    base = order(one, seed=9, epoch=4)
    assert order(many, seed=9, epoch=4) == base
    assert all(same_bytes(a.X, b.X) for a, b in zip(epoch(one, batch_size=5, seed=9, epoch=4),
                                                     epoch(many, batch_size=5, seed=9, epoch=4)))
    assert order(one, seed=9, epoch=5) != base
    assert order(one, seed=10, epoch=4) != base
    assert order(one, seed=None) != order(one, seed=None), "a fresh seed per iterator"
    assert sum(order(one, shuffle=False), []) == list(range(len(one)))


def global_order(wd, world_size, **kwargs):
    """Every rank's batches, interleaved as the global batches hold them: (index, padded)."""
    ranks = [list(wd.batches(shard=(rank, world_size), **kwargs)) for rank in range(world_size)]
    assert len({len(r) for r in ranks}) == 1, "every rank yields as many batches"
    index, padded = [], []
    for k in range(len(ranks[0])):
        assert len({len(r[k]) for r in ranks}) == 1, "the ranks' k-th batches are alike"
        index.append(np.stack([r[k].index for r in ranks], axis=1).ravel())
        padded.append(np.stack([r[k].padded for r in ranks], axis=1).ravel())
    return (np.concatenate(index).tolist() if index else [],
            np.concatenate(padded).tolist() if padded else [])


@pytest.mark.parametrize("shuffle", [True, False], ids=["shuffled", "in-order"])
@pytest.mark.parametrize("drop_last", [False, True], ids=["keep-last", "drop-last"])
def test_every_world_size_visits_one_global_order_with_equal_ranks(built, drop_last, shuffle):
    wd = quarnel.open_dataset(built, seed=1, shuffle=shuffle)
    n = len(wd)
    order = np.concatenate([b.index for b in wd.batches(4, seed=8, epoch=2, shuffle=shuffle)])
    if not shuffle:
        # Each ticker's windows in time order, the tickers one after another.
        assert order.tolist() == list(range(n))
        starts = wd.meta_arrays()["start_row"]
        assert all(np.all(np.diff(starts[order][wd.take(order).ticker == t]) > 0)
                   for t in range(len(wd.tickers)))
    for world_size in [1, 2, 3, 8]:
        index, padded = global_order(wd, world_size, batch_size=4, seed=8, epoch=2,
                                     drop_last=drop_last, shuffle=shuffle)
        if drop_last:
            kept = n // (4 * world_size) * 4 * world_size
            assert index == order[:kept].tolist() and not any(padded), world_size
        else:
            # The last global batch is completed by the epoch's first windows, fewer than
            # world_size of them; one process is never padded.
            repeats = -n % world_size
            assert index == order.tolist() + order[:repeats].tolist(), world_size
            assert padded == [False] * n + [True] * repeats, world_size
        lengths = {len(wd.batches(4, seed=8, epoch=2, drop_last=drop_last, shuffle=shuffle,
                                  shard=(rank, world_size))) for rank in range(world_size)}
        assert lengths == {len(index) // (4 * world_size) + (len(index) % (4 * world_size) > 0)}


def resume_cases():
    return [dict(batch_size=4, seed=5, epoch=1),
            dict(batch_size=3, seed=5, epoch=0, drop_last=True, permutation="fisher-yates"),
            dict(batch_size=4, shuffle=False)]


@pytest.mark.parametrize("kwargs", resume_cases(), ids=["keyed", "fisher-yates-drop", "in-order"])
def test_a_state_through_json_resumes_at_every_position(built, kwargs):
    wd = quarnel.open_dataset(built, seed=1)
    whole = list(wd.batches(**kwargs))
    for k in range(len(whole) + 1):
        it = wd.batches(**kwargs)
        for _ in range(k):
            next(it)
        state = json.loads(json.dumps(it.state_dict()))
        assert state["position"] == (len(wd) if k == len(whole) else 4 * k if k else 0) or \
            kwargs["batch_size"] == 3
        rest = list(wd.batches(**{**kwargs, "seed": None}, state=state))
        assert len(rest) == len(whole) - k
        for got, want in zip(rest, whole[k:]):
            assert same_bytes(got.index, want.index) and same_bytes(got.X, want.X)
            assert same_bytes(got.Y, want.Y) and same_bytes(got.padded, want.padded)


def test_the_shuffle_is_keyed_unless_a_state_or_the_caller_names_fisher_yates(built):
    wd = quarnel.open_dataset(built, seed=1)

    def order(**kwargs):
        return np.concatenate([b.index for b in wd.batches(4, seed=5, epoch=1, **kwargs)])

    keyed, fisher_yates = order(permutation="keyed"), order(permutation="fisher-yates")
    assert same_bytes(order(), keyed)
    assert sorted(keyed) == sorted(fisher_yates) and not same_bytes(keyed, fisher_yates)
    # A state saved with Fisher-Yates goes on with it when the caller names no permutation.
    it = wd.batches(4, seed=5, epoch=1, permutation="fisher-yates")
    taken = [next(it).index for _ in range(2)]
    state = json.loads(json.dumps(it.state_dict()))
    assert state["permutation"] == "fisher-yates"
    rest = [b.index for b in wd.batches(4, epoch=1, state=state)]
    assert same_bytes(np.concatenate(taken + rest), fisher_yates)


@pytest.mark.parametrize("saved_world,resumed_world", [(4, 2), (2, 8), (3, 1), (1, 3)])
def test_a_state_resumes_the_global_order_at_another_world_size(built, saved_world,
                                                                 resumed_world):
    wd = quarnel.open_dataset(built, seed=1)
    order = np.concatenate([b.index for b in wd.batches(2, seed=4)]).tolist()
    its = [wd.batches(2, seed=4, shard=(r, saved_world)) for r in range(saved_world)]
    for it in its:
        for _ in range(3):
            next(it)
    states = [it.state_dict() for it in its]
    assert all(s == {**states[0], "rank": r} for r, s in enumerate(states))
    position = states[0]["position"]
    assert position == 3 * 2 * saved_world
    ranks = [list(wd.batches(2, state=states[0], shard=(r, resumed_world)))
             for r in range(resumed_world)]
    index, padded = [], []
    for k in range(len(ranks[0])):
        index += np.stack([r[k].index for r in ranks], axis=1).ravel().tolist()
        padded += np.stack([r[k].padded for r in ranks], axis=1).ravel().tolist()
    real = [i for i, p in zip(index, padded) if not p]
    assert real == order[position:]
    assert [i for i, p in zip(index, padded) if p] == order[:sum(padded)]


def test_a_state_from_other_settings_or_another_dataset_is_refused(built, in_dir, tmp_path):
    wd = quarnel.open_dataset(built, seed=1)
    it = wd.batches(4, seed=5, epoch=1)
    next(it)
    state = it.state_dict()
    other = quarnel.open_dataset(build(in_dir, tmp_path / "other", seq=5), seed=1)
    reopened_with_other_seed = quarnel.open_dataset(built, seed=2)
    cases = [
        (lambda: other.batches(4, epoch=1, state=state), "saved from another dataset"),
        (lambda: reopened_with_other_seed.batches(4, epoch=1, state=state),
         "the state was saved with seed 1; this dataset was opened with seed 2"),
        (lambda: wd.batches(8, epoch=1, state=state),
         "it was saved with batch_size=4, batches() was asked for batch_size=8"),
        (lambda: wd.batches(4, epoch=1, shuffle=False, state=state),
         "it was saved with shuffle=True, batches() was asked for shuffle=False"),
        (lambda: wd.batches(4, epoch=1, drop_last=True, state=state),
         "it was saved with drop_last=False, batches() was asked for drop_last=True"),
        (lambda: wd.batches(4, epoch=2, state=state),
         "it was saved with epoch=1, batches() was asked for epoch=2"),
        (lambda: wd.batches(4, seed=6, epoch=1, state=state),
         "it was saved with seed=5, batches() was asked for seed=6"),
        (lambda: wd.batches(4, epoch=1, permutation="fisher-yates", state=state),
         "it was saved with permutation=keyed, batches() was asked for permutation=fisher-yates"),
        (lambda: wd.batches(4, epoch=1, state={**state, "padding": "full"}),
         "it pads the ranks by policy 'full', not 'ranks'"),
        (lambda: wd.batches(4, epoch=1, state={**state, "position": len(wd) + 1}),
         f"its position {len(wd) + 1} is outside [0, {len(wd)}]"),
        (lambda: wd.batches(4, epoch=1, state={k: v for k, v in state.items() if k != "seed"}),
         "it has no 'seed'"),
        (lambda: wd.batches(4, seed=5, epoch=1, worker=(0, 2)).state_dict(),
         "a worker's iterator cannot tell how many of its rank's batches were consumed"),
    ]
    for call, message in cases:
        with pytest.raises(quarnel.ConfigError, match=re.escape(message)) as caught:
            call()
        assert isinstance(caught.value, ValueError) and isinstance(caught.value, quarnel.Error)
    assert len(wd.batches(4, seed=5, epoch=1, state=state)) == len(it) - 1
    with pytest.raises(ValueError, match="permutation must be 'keyed' or 'fisher-yates'"):
        wd.batches(4, seed=5, permutation="other")
    with pytest.raises(ValueError, match=re.escape("worker must be (id, n_workers)")):
        wd.batches(4, seed=5, worker=(2, 2))


BAD_BATCH_OPTIONS = [
    (dict(batch_size=0), "batch_size must be at least 1, got 0"),
    (dict(batch_size=4, seed=1, shard=(2, 2)),
     "shard must be (rank, world_size) with 0 <= rank < world_size, got (2, 2)"),
    (dict(batch_size=4, worker=(2, 2)),
     "worker must be (id, n_workers) with 0 <= id < n_workers, got (2, 2)"),
    (dict(batch_size=4, epoch=-1), "epoch must be at least 0, got -1"),
    (dict(batch_size=4, shard=(0, 2)),
     "shard needs a seed when shuffling: every rank must draw the same order"),
    (dict(batch_size=4, permutation="other"),
     "permutation must be 'keyed' or 'fisher-yates', got 'other'"),
]


@pytest.mark.parametrize(("kwargs", "message"), BAD_BATCH_OPTIONS,
                         ids=[m.split(" ")[0] for _, m in BAD_BATCH_OPTIONS])
def test_bad_batch_options_raise_the_configuration_error(built, kwargs, message):
    wd = quarnel.open_dataset(built, seed=1)
    with pytest.raises(quarnel.ConfigError) as raised:
        wd.batches(**kwargs)
    assert str(raised.value) == message
    # Still a ValueError, as it always was.
    assert isinstance(raised.value, ValueError)


def test_a_state_of_consumed_batches_out_of_range_is_a_configuration_error(built):
    wd = quarnel.open_dataset(built, seed=1)
    it = wd.batches(4, seed=1)
    with pytest.raises(quarnel.ConfigError, match=re.escape(f"batches must be in [0, {len(it)}]")):
        it.state_dict(batches=len(it) + 1)


@pytest.mark.parametrize("world_size,workers", [(1, 3), (2, 2), (3, 4)])
def test_workers_of_every_rank_take_every_window_once(built, world_size, workers):
    wd = quarnel.open_dataset(built, seed=1)
    index, padded = global_order(wd, world_size, batch_size=3, seed=2)
    for rank in range(world_size):
        whole = [b.index.tolist() for b in wd.batches(3, seed=2, shard=(rank, world_size))]
        parts = [list(wd.batches(3, seed=2, shard=(rank, world_size), worker=(w, workers)))
                 for w in range(workers)]
        # Handed out in turn, as a loader with several workers does, they give the rank's batches.
        in_turn = [parts[k % workers][k // workers].index.tolist() for k in range(len(whole))]
        assert in_turn == whole
        assert sum(len(p) for p in parts) == len(whole)
        # The consumer's count gives the state, from any of the rank's iterators.
        state = wd.batches(3, seed=2, shard=(rank, world_size), worker=(1 % workers, workers)
                           ).state_dict(batches=2)
        assert state["position"] == 2 * 3 * world_size
    assert sorted(i for i, p in zip(index, padded) if not p) == list(range(len(wd)))


# Workers made by multiprocessing after the parent went through an epoch: with fork they
# inherit the dataset (and an iterator of the parent's), with spawn they get the dataset by
# pickle.
_INHERITED = {}


def worker_batches(wd, rank, world_size, worker, workers, queue):
    if wd is None:
        wd = _INHERITED["wd"]
        # The parent's iterator works in the child.
        rest = [b.index.tolist() for b in _INHERITED["it"]]
        queue.put(("inherited", rest))
    it = wd.batches(3, seed=2, shard=(rank, world_size), worker=(worker, workers))
    queue.put((rank, [(b.index.tolist(), b.padded.tolist()) for b in it]))


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_worker_processes_take_every_window_once(built, method):
    import multiprocessing
    wd = quarnel.open_dataset(built, seed=1)
    sum(len(b) for b in wd.batches(5, seed=0))
    context = multiprocessing.get_context(method)
    queue = context.Queue()
    if method == "fork":
        # An iterator made before the fork and used only in the child: its stream (and thread)
        # starts there. No thread of the parent is alive at the fork, so none is inherited
        # half-way; an iterator forked while its thread runs is tested with FORKED_ITERATOR.
        _INHERITED.update(wd=wd, it=wd.batches(4, seed=9))
    processes = [context.Process(target=worker_batches,
                                 args=(None if method == "fork" else wd, rank, 2, w, 2, queue))
                 for rank in range(2) for w in range(2)]
    for p in processes:
        p.start()
    results = [queue.get(timeout=120) for _ in range(len(processes) + (method == "fork") * 4)]
    for p in processes:
        p.join(timeout=120)
        assert p.exitcode == 0
    _INHERITED.clear()
    seen = [i for rank, batches in results if rank != "inherited"
            for index, padded in batches for i, p in zip(index, padded) if not p]
    assert sorted(seen) == list(range(len(wd)))
    for rank, rest in results:
        if rank == "inherited":
            assert rest == [b.index.tolist() for b in wd.batches(4, seed=9)]


def test_the_iterator_counts_its_batches_and_stays_exhausted(built):
    wd = quarnel.open_dataset(built, seed=1)
    it = wd.batches(10, shuffle=False)
    assert len(it) == -(-len(wd) // 10)
    assert len(list(it)) == len(it)
    with pytest.raises(StopIteration):
        next(it)
    assert len(wd.batches(10, drop_last=True)) == len(wd) // 10
    # Iterators dropped early stop their threads.
    for _ in range(20):
        started = wd.batches(1, seed=3)
        next(started)
        del started
        wd.batches(2)


def test_batches_own_their_memory(built):
    wd = quarnel.open_dataset(built, seed=1)
    it = wd.batches(8, seed=1)
    batch = next(it)
    kept = batch.X.copy(), batch.Y.copy()
    first = wd[0][0]
    del wd, it
    gc.collect()
    assert same_bytes(batch.X, kept[0]) and same_bytes(batch.Y, kept[1])
    assert first.shape == (6, 3)
    again = pickle.loads(pickle.dumps(batch))
    assert same_bytes(again.X, batch.X) and same_bytes(again.index, batch.index)
    assert same_bytes(again.ticker, batch.ticker) and same_bytes(again.padded, batch.padded)
    assert batch.padded.dtype == np.bool_ and not batch.padded.any()
    assert repr(batch) == "Batch(n=8, X=(8, 6, 3), Y=(8, 3, 1))"
    # A batch pickled before batches carried their tickers loads with no code known.
    old = quarnel.Batch.__new__(quarnel.Batch)
    old.__setstate__((batch.X, batch.Y, batch.index))
    assert old.ticker.dtype == np.int32 and old.ticker.tolist() == [-1] * 8
    assert old.padded.dtype == np.bool_ and old.padded.tolist() == [False] * 8


def test_every_batch_carries_the_code_of_each_windows_ticker(built):
    path = built.output_dir / "manifest.json"
    wd = quarnel.open_dataset(path, seed=3)
    names = [m.ticker for m in wd.to_dataset().meta]
    assert len(wd.tickers) > 1
    batches = [wd.take([0, len(wd) - 1, 2])] + list(wd.batches(7, seed=2, shard=(1, 2)))
    for batch in batches:
        assert batch.ticker.dtype == np.int32 and len(batch.ticker) == len(batch)
        assert [wd.tickers[c] for c in batch.ticker] == [names[i] for i in batch.index]


def test_pickling_reopens_the_same_windows(built, tmp_path, monkeypatch):
    # Opened by a relative path and without a seed: the pickle keeps absolute directories and
    # the drawn seed, so another working directory gets the same windows.
    monkeypatch.chdir(built.output_dir.parent)
    wd = quarnel.open_dataset(pathlib.Path(built.output_dir.name) / "manifest.json", 0.5)
    data = pickle.dumps(wd)
    monkeypatch.chdir(tmp_path)
    again = pickle.loads(data)
    assert len(again) == len(wd) and again.seed == wd.seed and again.tickers == wd.tickers
    assert again.meta_arrays()["start_row"].tolist() == wd.meta_arrays()["start_row"].tolist()
    for a, b in zip(wd.batches(6, seed=2), again.batches(6, seed=2)):
        assert same_bytes(a.index, b.index) and same_bytes(a.X, b.X) and same_bytes(a.Y, b.Y)
    assert repr(again) == (f"WindowDataset(n_windows={len(wd)}, seq_length=6, n_features=3, "
                           f"horizon=3, tickers=<4 items>)")


def test_bad_arguments_raise_clear_errors(built, tmp_path):
    wd = quarnel.open_dataset(built, seed=1)
    n = len(wd)
    cases = [
        (lambda: wd.batches(0), ValueError, "batch_size must be at least 1, got 0"),
        (lambda: wd.batches(4, shard=(2, 2), seed=1), ValueError,
         "shard must be (rank, world_size) with 0 <= rank < world_size, got (2, 2)"),
        (lambda: wd.batches(4, shard=(0, 0), seed=1), ValueError,
         "shard must be (rank, world_size) with 0 <= rank < world_size, got (0, 0)"),
        (lambda: wd.batches(4, shard=(0, 2)), ValueError,
         "shard needs a seed when shuffling: every rank must draw the same order"),
        (lambda: wd.batches(4, epoch=-1), ValueError, "epoch must be at least 0, got -1"),
        (lambda: wd[n], IndexError, f"window index {n} is out of range for {n} windows"),
        (lambda: wd[-n - 1], IndexError,
         f"window index {-n - 1} is out of range for {n} windows"),
        (lambda: wd.take([0, n]), IndexError, f"window index {n} is out of range for {n} windows"),
        (lambda: wd.take(np.array([2**63], dtype=np.uint64)), IndexError,
         f"window index above {2**63 - 1} is out of range for {n} windows"),
        (lambda: wd.take([[0]]), ValueError, "indices must be one-dimensional, got 2 dimensions"),
        (lambda: wd.take([0.5]), TypeError, "indices must be integers, got float64"),
        (lambda: wd.take([True]), TypeError, "indices must be integers, got bool"),
        (lambda: quarnel.open_dataset(built, 1.5), RuntimeError,
         "Percentage must be between 0.0 (exclusive) and 1.0 (inclusive)"),
        (lambda: quarnel.open_dataset(tmp_path / "missing.json"), RuntimeError,
         f"Failed to open file for reading: {tmp_path / 'missing.json'}"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
    assert wd.batches(4, shard=(0, 2), shuffle=False) is not None
    with pytest.raises(TypeError):
        quarnel.WindowDataset()


def test_load_failures_carry_get_datasets_messages(built, tmp_path):
    broken = pickle.loads(pickle.dumps(built))
    broken.ticker_index = {}
    with pytest.raises(RuntimeError) as theirs:
        quarnel.get_dataset(broken)
    with pytest.raises(RuntimeError) as ours:
        quarnel.open_dataset(broken)
    assert str(ours.value) == str(theirs.value)
    assert str(ours.value).startswith("Scaler parameters missing for ticker: ")


# Ctrl-C from a separate process, so that neither the interpreter lock nor the library's own
# threads can hold it back. Started by its parent, it waits for a line on its input, then for
# the parent's peak resident memory to reach the threshold, and then sends SIGINT every 2 ms
# until the parent ends.
WATCHER = textwrap.dedent("""
    import os, signal, sys, time
    threshold = int(sys.argv[1])
    parent = os.getppid()
    def resident():
        with open(f"/proc/{parent}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0
    sys.stdin.readline()
    try:
        while resident() < threshold and os.getppid() == parent:
            time.sleep(0.0005)
        while os.getppid() == parent:
            os.kill(parent, signal.SIGINT)
            time.sleep(0.002)
    except (FileNotFoundError, ProcessLookupError):
        pass
""")

# A training loop over many small epochs; the watcher process sends SIGINT from the
# moment it is ready until the loop reacts, whatever the machine's load.
INTERRUPTED_EPOCHS = textwrap.dedent("""
    import os, signal, subprocess, sys
    import quarnel
    wd = quarnel.open_dataset(sys.argv[1], seed=0)
    interrupted = []
    def on_sigint(signum, frame):
        if not interrupted:
            interrupted.append(True)
            raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)
    watcher = subprocess.Popen([sys.executable, "-c", sys.argv[2], "0"],
                               stdin=subprocess.PIPE, text=True)
    seen = 0
    epochs = 100_000
    try:
        watcher.stdin.write("go\\n")
        watcher.stdin.flush()
        for epoch in range(epochs):
            for batch in wd.batches(1, seed=0, epoch=epoch):
                seen += 1
        print("EPOCHS FINISHED", seen)
    except KeyboardInterrupt:
        print(seen, epochs * len(wd))
    watcher.kill()
    watcher.wait()
""")


def test_ctrl_c_stops_a_training_loop(built):
    child = run_child(INTERRUPTED_EPOCHS, built.output_dir / "manifest.json", WATCHER)
    assert child.returncode == 0, child.stdout + child.stderr
    seen, total = map(int, child.stdout.split())
    assert seen < total


def run_child(code: str, *args, timeout: float = 300) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout)


SHARED_ITERATOR = textwrap.dedent("""
    import sys, threading
    import quarnel
    wd = quarnel.open_dataset(sys.argv[1], seed=0)
    threads = int(sys.argv[2])
    for e in range(300):
        it = wd.batches(3, seed=0, epoch=e)
        seen = [[] for _ in range(threads)]
        def drain(mine):
            for batch in it:
                mine.extend(batch.index.tolist())
        workers = [threading.Thread(target=drain, args=(s,)) for s in seen]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        union = sorted(sum(seen, []))
        if union != list(range(len(wd))):
            print("epoch", e, "windows", len(union), "of", len(wd))
            sys.exit(1)
    print("ok")
""")


@pytest.mark.parametrize("threads", [2, 3, 4], ids=["2-threads", "3-threads", "4-threads"])
def test_threads_sharing_one_iterator_get_every_window_once(built, threads):
    child = run_child(SHARED_ITERATOR, built.output_dir / "manifest.json", threads)
    assert child.returncode == 0, (child.returncode, child.stdout, child.stderr)
    assert child.stdout == "ok\n"


# The parent keeps an iterator open across a fork, its thread preparing batches; the child then
# uses it (on a thread of its own), deletes it or just exits. The parent reports the child's fate (or kills a hung child) on its own stdout.
FORKED_ITERATOR = textwrap.dedent("""
    import os, sys, time, warnings
    import quarnel
    warnings.simplefilter("ignore", DeprecationWarning)
    manifest, action = sys.argv[1], sys.argv[2]
    wd = quarnel.open_dataset(manifest, seed=0)
    it = wd.batches(10, seed=0)
    next(it)
    expected = [b.index.tolist() for b in wd.batches(10, seed=0)][1:]
    pid = os.fork()
    if pid == 0:
        if action == "use":
            # The iterator goes on from where it stood at the fork, on a thread of the child.
            rest = [b.index.tolist() for b in it]
            print("child: continues", rest == expected, flush=True)
            fresh = sum(len(b) for b in wd.batches(10, seed=0))
            ds = quarnel.get_dataset(manifest, thread_count=2, seed=0)
            again = quarnel.open_dataset(manifest, thread_count=2, seed=0)
            print("child: fresh", fresh == len(wd), ds.n_windows() == len(again) == len(wd),
                  flush=True)
            del it
        elif action == "delete":
            del it
            print("child: deleted", flush=True)
        sys.exit(0)
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child exit", os.waitstatus_to_exitcode(status))
            break
        time.sleep(0.1)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung")
    print("parent", sum(len(b) for b in it) + 10 == len(wd))
""")

FORK_EXPECTED = {
    "use": ["child: continues True", "child: fresh True True"],
    "delete": ["child: deleted"],
    "exit": [],
}


@pytest.mark.parametrize("action", list(FORK_EXPECTED), ids=list(FORK_EXPECTED))
def test_an_iterator_inherited_through_fork_goes_on_and_never_waits(built, action):
    child = run_child(FORKED_ITERATOR, built.output_dir / "manifest.json", action)
    assert child.returncode == 0, (child.returncode, child.stdout, child.stderr)
    assert child.stdout.splitlines() == FORK_EXPECTED[action] + ["child exit 0", "parent True"]


# A daemon thread is inside batches(), get_dataset or a scaler's transform of a large array
# when the main thread leaves: the interpreter must still exit normally.
DAEMON_AT_EXIT = textwrap.dedent("""
    import sys, threading, time
    import numpy
    import quarnel
    manifest, call = sys.argv[1], sys.argv[2]
    wd = quarnel.open_dataset(manifest, seed=0)
    def batches():
        while True:
            for e in range(1000):
                for batch in wd.batches(1, seed=0, epoch=e):
                    pass
    def get_dataset():
        while True:
            quarnel.get_dataset(manifest, thread_count=2, seed=0)
    def transform():
        scaler = quarnel.get_feature_scaler(manifest, "AAA", "close")
        values = numpy.ones(1 << 20)
        while True:
            scaler.transform(values)
    for _ in range(2):
        threading.Thread(target=locals()[call], daemon=True).start()
    time.sleep(0.3)
    print("leaving", flush=True)
""")


@pytest.mark.parametrize("call", ["batches", "get_dataset", "transform"])
def test_the_interpreter_exits_normally_with_a_daemon_thread_inside(built, call):
    for _ in range(4):
        child = run_child(DAEMON_AT_EXIT, built.output_dir / "manifest.json", call)
        assert child.returncode == 0, (child.returncode, child.stdout, child.stderr)
        assert child.stdout == "leaving\n"
        assert "terminate" not in child.stderr and "FATAL" not in child.stderr, child.stderr


@pytest.mark.parametrize("drop_last", [False, True], ids=["keep-last", "drop-last"])
@pytest.mark.parametrize("shard", [None, (0, 3), (2, 3), (1, sys.maxsize)],
                         ids=["whole", "rank0-of-3", "rank2-of-3", "rank1-of-max"])
@pytest.mark.parametrize("size", ["max", "max-n+2", "2**62", "n", "n+1", "n-1"])
def test_huge_batch_sizes_count_and_yield_the_same_batches(built, size, shard, drop_last):
    wd = quarnel.open_dataset(built, seed=1)
    n = len(wd)
    batch_size = {"max": sys.maxsize, "max-n+2": sys.maxsize - n + 2, "2**62": 2**62,
                  "n": n, "n+1": n + 1, "n-1": n - 1}[size]
    rank, world_size = shard or (0, 1)
    # Every rank gets as many windows as rank 0, repeats included.
    shard_size = n // world_size if drop_last else -(-n // world_size)
    expected = shard_size // batch_size if drop_last else -(-shard_size // batch_size)
    it = wd.batches(batch_size, seed=3, drop_last=drop_last, shard=shard)
    assert len(it) == expected
    batches = list(it)
    assert len(batches) == expected
    seen = sorted(np.concatenate([b.index[~b.padded] for b in batches]).tolist()) if batches \
        else []
    whole = list(range(n))
    if not drop_last:
        assert seen == sorted(np.concatenate(
            [b.index for b in wd.batches(n, seed=3)])[rank::world_size].tolist())
        assert shard is not None or seen == whole


# A take of millions of windows, interrupted once it has written a sixteenth of its output. The
# growth of the process's peak memory shows how much of the output the take wrote in all: a take
# that stops at its next check writes little more than that sixteenth. A kernel timer looks at the
# memory every millisecond of wall time and sends SIGINT once it is past that point, so that no
# other process or thread has to be scheduled in time, however loaded the machine is.
INTERRUPTED_TAKE = textwrap.dedent("""
    import os, signal, sys
    import quarnel
    wd = quarnel.open_dataset(sys.argv[1], seed=0, thread_count=1)
    count = 8_000_000
    indices = [i % len(wd) for i in range(count)]
    output = count * (wd.seq_length() * wd.n_features() + wd.horizon()) * 4
    def peak():
        # This process's own peak (ru_maxrss would start at the parent's size, which a
        # forked-and-executed child inherits).
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    before = peak()
    # Past the int64 copies of the indices and into the output.
    started = before + 2 * 8 * count + output // 16
    # Ctrl-C raises KeyboardInterrupt here, and the timer's signal comes, whatever disposition
    # and mask the parent process left (a torch DataLoader's parent blocks some signals).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGALRM})
    sent = []
    def look(signum, frame):
        if not sent and peak() >= started:
            sent.append(True)
            os.kill(os.getpid(), signal.SIGINT)
    signal.signal(signal.SIGALRM, look)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        wd.take(indices)
    except KeyboardInterrupt:
        signal.setitimer(signal.ITIMER_REAL, 0)
        grown = peak() - before
        print("KeyboardInterrupt", grown < 2 * 8 * count + output // 2, grown, output)
    else:
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("TAKE FINISHED")
""")


def test_ctrl_c_stops_a_huge_take(built):
    child = run_child(INTERRUPTED_TAKE, built.output_dir / "manifest.json")
    assert child.returncode == 0, (child.stdout, child.stderr)
    assert child.stdout.split()[:2] == ["KeyboardInterrupt", "True"], child.stdout
