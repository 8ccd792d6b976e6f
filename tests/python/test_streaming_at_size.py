"""Streaming at the size users train on (100 tickers x 2,000 rows x 5 features, seq_length 64):
every batch size, helper-thread count, drop_last, shard and worker delivers each window exactly
once, with get_dataset's contents. Small fixtures never reach the partial last batch of a stream
whose batches are split between helper threads."""

import itertools
import json

import numpy as np
import pytest

import quarnel

from conftest import REALISTIC_FEATURES

SEQ = 64
SEED = 0
BATCH_SIZES = [1, 7, 255, 256, 257, 1000, 1024, 4096]
THREADS = [1, 2, 4]


@pytest.fixture(scope="module")
def manifest(realistic_csv_dir, tmp_path_factory):
    config = quarnel.create_config(realistic_csv_dir, tmp_path_factory.mktemp("realistic_out"),
                                   REALISTIC_FEATURES, SEQ, 1, target_column="Close")
    return quarnel.build_dataset(config, 2, False)


@pytest.fixture(scope="module")
def reference(manifest):
    return quarnel.get_dataset(manifest, seed=SEED)


@pytest.fixture(scope="module")
def opened(manifest):
    return {t: quarnel.open_dataset(manifest, seed=SEED, thread_count=t) for t in THREADS}


def delivered(wd, reference, batch_size, **kwargs):
    """The positions one iterator hands out (padding flags beside them), each batch's X and Y
    checked against get_dataset's windows at those positions."""
    index, padded = [], []
    for b in wd.batches(batch_size, seed=SEED, **kwargs):
        assert len(b.index) <= batch_size
        assert np.array_equal(b.X, reference.X[b.index]), "X differs from get_dataset"
        assert np.array_equal(b.Y, reference.Y[b.index]), "Y differs from get_dataset"
        index.append(np.asarray(b.index))
        padded.append(np.asarray(b.padded))
    if not index:
        return np.empty(0, np.int64), np.empty(0, bool)
    return np.concatenate(index), np.concatenate(padded)


def assert_each_window_once(index, n, expected):
    assert len(index) == expected
    assert len(np.unique(index)) == expected, "a window came twice"
    assert index.min(initial=0) >= 0 and index.max(initial=0) < n
    if expected == n:
        assert np.array_equal(np.sort(index), np.arange(n))


def test_the_dataset_is_realistic(reference):
    assert len(reference) > 190_000
    assert reference.X.shape[1:] == (SEQ, len(REALISTIC_FEATURES))


# Batches of one window are never split between threads and never partial: one case of them.
SINGLE = [(b, t, d) for b, t, d in itertools.product(BATCH_SIZES, THREADS, [False, True])
          if b != 1 or (t == 1 and not d)]


@pytest.mark.parametrize(("batch_size", "threads", "drop_last"), SINGLE,
                         ids=[f"batch-{b}-{t}-threads-{'drop' if d else 'keep'}-last"
                              for b, t, d in SINGLE])
def test_one_process_gets_every_window_once(opened, reference, batch_size, threads, drop_last):
    wd = opened[threads]
    n = len(wd)
    index, padded = delivered(wd, reference, batch_size, drop_last=drop_last)
    assert not padded.any()
    assert_each_window_once(index, n, n // batch_size * batch_size if drop_last else n)


SHARDED = [(b, t, w, k) for b, (t, w, k) in
           zip(itertools.cycle([7, 255, 256, 257, 1000, 1024, 4096]),
               itertools.product(THREADS, [2, 3], [1, 2]))]


@pytest.mark.parametrize("drop_last", [False, True], ids=["keep-last", "drop-last"])
@pytest.mark.parametrize(("batch_size", "threads", "world", "workers"), SHARDED,
                         ids=[f"batch-{b}-{t}-threads-{w}-ranks-{k}-workers"
                              for b, t, w, k in SHARDED])
def test_ranks_and_workers_together_get_every_window_once(opened, reference, batch_size, threads,
                                                          world, workers, drop_last):
    wd = opened[threads]
    n = len(wd)
    real, per_rank = [], []
    for rank in range(world):
        parts = [delivered(wd, reference, batch_size, drop_last=drop_last, shard=(rank, world),
                           worker=(w, workers)) for w in range(workers)]
        index = np.concatenate([p[0] for p in parts])
        padded = np.concatenate([p[1] for p in parts])
        per_rank.append(len(index))
        real.append(index[~padded])
    assert len(set(per_rank)) == 1, f"ranks got unequal window counts {per_rank}"
    whole = (n // (batch_size * world)) * batch_size * world
    assert_each_window_once(np.concatenate(real), n, whole if drop_last else n)


RESUMED = list(itertools.product([255, 1024], [1, 3], ["keyed", "fisher-yates"]))


@pytest.mark.parametrize(("batch_size", "world", "permutation"), RESUMED,
                         ids=[f"batch-{b}-{w}-ranks-{p}" for b, w, p in RESUMED])
def test_a_saved_state_resumes_with_exactly_the_rest_of_the_epoch(opened, batch_size, world,
                                                                  permutation):
    wd = opened[2]
    for rank in range(world):
        kwargs = dict(seed=SEED, shard=(rank, world), permutation=permutation)
        whole = [np.asarray(b.index) for b in wd.batches(batch_size, **kwargs)]
        for stop in (1, len(whole) // 3, len(whole) - 1):
            it = wd.batches(batch_size, **kwargs)
            for _ in range(stop):
                next(it)
            # Through JSON text, as a checkpoint keeps it.
            state = json.loads(json.dumps(it.state_dict()))
            rest = [np.asarray(b.index) for b in wd.batches(batch_size, shard=(rank, world),
                                                             state=state)]
            assert len(rest) == len(whole) - stop, f"rank {rank} stopped after {stop}"
            assert all(np.array_equal(a, b) for a, b in zip(rest, whole[stop:])), \
                f"rank {rank} resumed after {stop} with other windows"
