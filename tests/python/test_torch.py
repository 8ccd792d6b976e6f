"""quarnel.torch with the real PyTorch: DataLoader workers (fork and spawn) and torch.distributed
ranks (gloo on loopback) take every window once per epoch with get_dataset's values, a killed
run resumes exactly on one rank or two, tensors share the batches' memory, and WindowMap gives
get_dataset's windows for every dataset shape."""

import json
import pathlib
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch
import torch.multiprocessing
from torch.utils.data import DataLoader

import quarnel
import quarnel.torch as qt
from quarnel.torch import WindowIterable, WindowMap

from conftest import REALISTIC_FEATURES
from torch_ranks import run_rank

SEQ, HORIZON = 32, 4
OPEN_SEED, SEED, EPOCH = 7, 1234, 1
BATCH = 512


@pytest.fixture(scope="session")
def realistic(realistic_csv_dir, tmp_path_factory):
    """The realistic dataset with its row store, opened on 99 of its 100 tickers so that the
    window count is odd and two ranks need padding."""
    out = tmp_path_factory.mktemp("torch_realistic")
    config = quarnel.create_config(realistic_csv_dir, out, REALISTIC_FEATURES, SEQ, HORIZON,
                                   target_column="Close", store_rows=True)
    manifest = quarnel.build_dataset(config, verbose=False)
    tickers = sorted(manifest.ticker_index)[:99]
    open_kwargs = dict(seed=OPEN_SEED, tickers=tickers)
    wd = quarnel.open_dataset(out / "manifest.json", **open_kwargs)
    assert len(wd) % 2 == 1
    return dict(manifest=str(out / "manifest.json"), open_kwargs=open_kwargs, wd=wd)


@pytest.fixture(scope="session")
def realistic_windows(realistic):
    return quarnel.get_dataset(realistic["manifest"], **realistic["open_kwargs"])


def global_order(wd, epoch=EPOCH):
    """The epoch's windows in the one global order every world size walks."""
    return np.concatenate([b.index for b in wd.batches(BATCH, seed=SEED, epoch=epoch)])


def interleave(ranks, world):
    """The global sequence drawn by `world` ranks: rank r's batch i holds positions r, r + world,
    ... of global batch i; padding is left out."""
    order = []
    for parts in zip(*ranks):
        merged = np.empty(sum(len(p[0]) for p in parts), np.int64)
        pad = np.empty(len(merged), bool)
        for r, (index, padded) in enumerate(parts):
            merged[r::world], pad[r::world] = index, padded
        order.append(merged[~pad])
    return np.concatenate(order) if order else np.empty(0, np.int64)


def split_batches(path):
    saved = np.load(path)
    cuts = np.cumsum(saved["sizes"])[:-1]
    return list(zip(np.split(saved["index"], cuts), np.split(saved["padded"], cuts)))


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


def test_quarnel_stays_the_native_module_and_the_adapter_imports_the_real_torch():
    done = run_python("""
        import sys
        import quarnel
        assert "torch" not in sys.modules, "import quarnel imported torch"
        assert quarnel.__file__.endswith(".so") and quarnel.__version__
        import quarnel.torch
        from quarnel.torch import WindowIterable, WindowMap
        import torch
        assert quarnel.torch.torch is torch and hasattr(torch, "from_numpy")
        assert quarnel.torch.__name__ == "quarnel.torch"
        assert sys.modules["torch"].__file__.endswith("torch/__init__.py")
        print("ok")
        """)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr


def test_without_torch_the_adapter_says_what_is_missing():
    done = run_python("""
        import importlib.abc, sys

        class NoTorch(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "torch" or name.startswith("torch."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        sys.meta_path.insert(0, NoTorch())
        import quarnel
        quarnel.open_dataset  # the module works without torch
        try:
            import quarnel.torch
        except ModuleNotFoundError as error:
            print(error.name, "|", error)
        """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("torch | quarnel.torch needs PyTorch, which is not installed")
    assert "pip install torch" in done.stdout


@pytest.mark.parametrize(("workers", "context"), [(0, None), (2, "fork"), (2, "spawn")])
def test_dataloader_takes_each_window_once_with_get_dataset_values(realistic, realistic_windows,
                                                                   workers, context):
    wd, ref = realistic["wd"], realistic_windows
    ds = WindowIterable(wd, BATCH, seed=SEED, epoch=EPOCH)
    loader = DataLoader(ds, batch_size=None, num_workers=workers, multiprocessing_context=context)
    drawn = []
    for batch in loader:
        assert set(batch) == {"x", "y", "ticker", "padded", "index"}
        index = batch["index"].numpy()
        assert np.array_equal(batch["x"].numpy(), ref.X[index])
        assert np.array_equal(batch["y"].numpy(), ref.Y[index])
        assert batch["ticker"].dtype == torch.int64
        assert not batch["padded"].any()
        drawn.append(index)
    assert len(drawn) == len(loader) == -(-len(wd) // BATCH)
    order = np.concatenate(drawn)
    assert np.array_equal(np.sort(order), np.arange(len(wd))), "a window came twice or never"
    assert np.array_equal(order, global_order(wd)), "the DataLoader's order is not the epoch's"
    codes = ref.meta_arrays()["ticker"]
    assert np.array_equal(torch.cat([b["ticker"] for b in DataLoader(
        WindowIterable(wd, 4096, shuffle=False), batch_size=None)]).numpy(), codes)


def test_set_epoch_walks_another_order_and_load_state_dict_its_own(realistic):
    wd = realistic["wd"]
    ds = WindowIterable(wd, BATCH, seed=SEED)
    first = torch.cat([b["index"] for b in ds]).numpy()
    ds.set_epoch(EPOCH)
    assert np.array_equal(torch.cat([b["index"] for b in ds]).numpy(), global_order(wd))
    assert not np.array_equal(first, global_order(wd))
    ds.set_epoch(0)
    assert np.array_equal(torch.cat([b["index"] for b in ds]).numpy(), first)


def spawn_ranks(realistic, out_dir, world=2, workers=2, resume=None, kill=None):
    out_dir.mkdir(exist_ok=True)
    init = f"file://{out_dir / 'rendezvous'}"
    torch.multiprocessing.spawn(
        run_rank, nprocs=world, join=True,
        args=(world, init, realistic["manifest"], realistic["open_kwargs"], BATCH, SEED, EPOCH,
              workers,
              str(out_dir), resume, kill))
    return [split_batches(out_dir / f"rank-{r}.npz") for r in range(world)]


def test_two_ranks_with_two_workers_take_each_window_once_with_equal_batch_counts(realistic,
                                                                                    tmp_path):
    wd = realistic["wd"]
    ranks = spawn_ranks(realistic, tmp_path / "run")
    assert len(ranks[0]) == len(ranks[1]) == -(-len(wd) // (2 * BATCH))
    index = np.concatenate([i for rank in ranks for i, _ in rank])
    padded = np.concatenate([p for rank in ranks for _, p in rank])
    assert np.array_equal(np.sort(index[~padded]), np.arange(len(wd)))
    # An odd number of windows: one repeat of the epoch's first window completes the last
    # global batch, and it is marked.
    order = global_order(wd)
    assert padded.sum() == 1 and index[padded][0] == order[0]
    assert not np.concatenate([p for _, p in ranks[0]]).any()
    assert np.array_equal(interleave(ranks, 2), order)
    for r, rank in enumerate(ranks):
        alone = [(np.asarray(b.index), np.asarray(b.padded))
                 for b in wd.batches(BATCH, seed=SEED, epoch=EPOCH, shard=(r, 2))]
        assert all(np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
                   for a, b in zip(rank, alone, strict=True))


def test_killed_ranks_resume_exactly_on_one_rank_and_on_two(realistic, tmp_path):
    wd = realistic["wd"]
    order = global_order(wd)
    rank_batches = -(-len(wd) // (2 * BATCH))
    step = random.Random(41).randrange(1, rank_batches - 3)
    killed = tmp_path / "killed"
    with pytest.raises(torch.multiprocessing.ProcessExitedException, match="SIGKILL"):
        spawn_ranks(realistic, killed, kill=(step, 2))
    before = [split_batches(killed / f"rank-{r}.npz") for r in range(2)]
    assert [len(b) for b in before] == [step, step]
    done = interleave(before, 2)
    assert np.array_equal(done, order[:len(done)])
    states = [json.loads((killed / f"state-{r}.json").read_text()) for r in range(2)]
    assert states[0]["batches"]["position"] == states[1]["batches"]["position"] == len(done)

    # One rank, two workers, in this process.
    ds = WindowIterable(wd, BATCH)
    ds.load_state_dict(states[1])
    assert ds.epoch == EPOCH
    rest = [b["index"].numpy() for b in DataLoader(ds, batch_size=None, num_workers=2)]
    assert np.array_equal(np.concatenate([done, *rest]), order)

    # Two ranks again.
    after = spawn_ranks(realistic, tmp_path / "resumed", resume=str(killed / "state-0.json"))
    assert len(after[0]) == len(after[1]) == rank_batches - step
    assert np.array_equal(np.concatenate([done, interleave(after, 2)]), order)


@pytest.mark.filterwarnings("ignore:'set_vital' is deprecated:UserWarning")
@pytest.mark.parametrize("workers", [0, 2])
def test_stateful_dataloader_resumes_after_a_kill_at_a_random_step(realistic, workers):
    from torchdata.stateful_dataloader import StatefulDataLoader

    wd = realistic["wd"]
    order = global_order(wd)
    rng = random.Random(workers)
    for step in [rng.randrange(1, len(order) // BATCH) for _ in range(2)]:
        loader = StatefulDataLoader(WindowIterable(wd, BATCH, seed=SEED, epoch=EPOCH),
                                    batch_size=None, num_workers=workers)
        drawn = []
        for batch in loader:
            drawn.append(batch["index"].numpy())
            if len(drawn) == step:
                saved = loader.state_dict()
                break
        del loader  # the run ends here; only the saved state goes on
        again = StatefulDataLoader(WindowIterable(wd, BATCH, seed=SEED),
                                   batch_size=None, num_workers=workers)
        again.load_state_dict(saved)
        rest = [b["index"].numpy() for b in again]
        assert np.array_equal(np.concatenate(drawn + rest), order), f"resumed after {step}"


@pytest.mark.parametrize(("world", "new_world"), [(1, 2), (2, 1), (2, 3), (3, 2)])
def test_a_rank_state_resumes_on_any_world_size_and_worker_count(realistic, world, new_world):
    wd = realistic["wd"]
    order = global_order(wd)
    step = random.Random(world * 10 + new_world).randrange(1, len(order) // (BATCH * world))
    ranks = [WindowIterable(wd, BATCH, seed=SEED, epoch=EPOCH, rank=r, world_size=world)
             for r in range(world)]
    drawn = [[(b["index"].numpy(), b["padded"].numpy()) for b, _ in zip(ds, range(step))]
             for ds in ranks]
    done = interleave(drawn, world)
    states = [ds.state_dict(batches=step) for ds in ranks]
    assert all(s["batches"]["position"] == len(done) for s in states)
    resumed = []
    for r in range(new_world):
        ds = WindowIterable(wd, BATCH, rank=r, world_size=new_world)
        ds.load_state_dict(states[-1])
        resumed.append([(b["index"].numpy(), b["padded"].numpy())
                        for b in DataLoader(ds, batch_size=None, num_workers=r % 2 * 2)])
        assert len(resumed[-1]) == len(ds)
    assert np.array_equal(np.concatenate([done, interleave(resumed, new_world)]), order)


@pytest.mark.filterwarnings("ignore:'set_vital' is deprecated:UserWarning")
def test_a_worker_state_resumes_only_its_own_worker(realistic):
    from torchdata.stateful_dataloader import StatefulDataLoader

    wd = realistic["wd"]
    loader = StatefulDataLoader(WindowIterable(wd, BATCH, seed=SEED), batch_size=None,
                                num_workers=2)
    it = iter(loader)
    next(it), next(it), next(it)
    worker_state = loader.state_dict()["_snapshot"]["_worker_snapshots"]["worker_1"]
    del it, loader
    state = worker_state["dataset_state"]
    assert state["worker"] == [1, 2]
    ds = WindowIterable(wd, BATCH, seed=SEED)
    ds.load_state_dict(state)
    with pytest.raises(ValueError, match="this state continues DataLoader worker 1 of 2"):
        next(iter(ds))
    with pytest.raises(ValueError, match="the loaded state is one DataLoader worker's"):
        ds.state_dict(batches=1)


def test_settings_and_foreign_states_are_refused_where_they_are_given(realistic, tmp_path, in_dir):
    wd = realistic["wd"]
    with pytest.raises(ValueError, match="give rank and world_size together"):
        WindowIterable(wd, BATCH, rank=1)
    with pytest.raises(ValueError, match="rank must be in"):
        WindowIterable(wd, BATCH, rank=2, world_size=2)
    with pytest.raises(ValueError, match="batch_size"):
        WindowIterable(wd, 0)
    other = quarnel.open_dataset(realistic["manifest"], seed=OPEN_SEED)
    state = WindowIterable(other, BATCH).state_dict()
    with pytest.raises(quarnel.ConfigError, match="cannot continue from this state"):
        WindowIterable(wd, BATCH).load_state_dict(state)
    with pytest.raises(ValueError, match="takes what WindowIterable.state_dict"):
        WindowIterable(wd, BATCH).load_state_dict(state["batches"])


def buffer_of(arrays):
    return [(a.ctypes.data, a.ctypes.data + a.nbytes) for a in arrays]


def test_tensors_share_the_batch_buffers(realistic, monkeypatch):
    buffers = []
    wrapped = qt.batch_tensors

    def recording(batch):
        buffers.append(buffer_of([batch.X, batch.Y, batch.padded, batch.index]))
        return wrapped(batch)

    monkeypatch.setattr(qt, "batch_tensors", recording)
    wd = realistic["wd"]
    drawn = list(DataLoader(WindowIterable(wd, BATCH, seed=SEED), batch_size=None))
    drawn.append(WindowMap(wd).__getitems__([5, 3, 8]))
    drawn.append(WindowMap(wd)[9])
    assert len(drawn) == len(buffers)
    for batch, spans in zip(drawn, buffers):
        for key, (lo, hi) in zip(["x", "y", "padded", "index"], spans):
            assert lo <= batch[key].data_ptr() < hi, f"{key} was copied"


# Every dataset shape WindowMap serves, on a small dataset of its own.
SHAPES = {
    "plain": dict(target_column="close"),
    "several targets": dict(target_columns=["close", "volume"], scale_targets=True),
    "known": dict(target_column="close", known_columns=["event"]),
    "calendar": dict(target_column="close", calendar=["day_of_week", "month_of_year"]),
    "static": dict(target_column="close"),
    "store": dict(target_column="close", store_rows=True, known_columns=["event"]),
    "no target": dict(),
}


@pytest.fixture(scope="session")
def shaped(tmp_path_factory):
    """name -> manifest path of a small dataset of each shape."""
    in_dir = tmp_path_factory.mktemp("torch_shapes_in")
    rng = np.random.default_rng(3)
    for t, rows in enumerate([90, 120, 75]):
        days = np.datetime64("2021-01-04") + np.arange(rows).astype("timedelta64[D]")
        close = 20 + np.cumsum(rng.normal(0, 1, rows))
        lines = ["Date,open,close,volume,event"] + [
            f"{d},{c + rng.normal():.4f},{c:.4f},{rng.integers(100, 9000)},{i % 5 == 0:d}"
            for i, (d, c) in enumerate(zip(days.astype(str), close))]
        (in_dir / f"T{t}.csv").write_text("\n".join(lines) + "\n")
    paths = {}
    for name, settings in SHAPES.items():
        out = tmp_path_factory.mktemp("torch_shape")
        config = quarnel.create_config(in_dir, out, ["open", "close", "volume"], 12, 3, **settings)
        static = ({"T0": {"sector": "Tech", "size": 1.5}, "T1": {"sector": "Energy", "size": 0.2},
                   "T2": {"sector": "Tech", "size": 3.0}} if name == "static" else None)
        quarnel.build_dataset(config, verbose=False, static=static)
        paths[name] = out / "manifest.json"
    return paths


def assert_windows(got, ref, index):
    """A batch dict equals get_dataset's windows at `index`."""
    assert np.array_equal(got["index"].numpy(), index)
    assert np.array_equal(got["x"].numpy(), ref.X[index])
    if ref.horizon():
        assert np.array_equal(got["y"].numpy(), ref.Y[index])
    else:
        assert "y" not in got
    if ref.X_future.shape[0]:
        assert np.array_equal(got["x_future"].numpy(), ref.X_future[index])
    else:
        assert "x_future" not in got
    if ref.static is not None:
        assert np.array_equal(got["static"]["real"].numpy(), ref.static.real[index])
        assert np.array_equal(got["static"]["codes"].numpy(), ref.static.codes[index])
        assert got["static"]["codes"].dtype == torch.int64
    else:
        assert "static" not in got
    assert np.array_equal(got["ticker"].numpy(), ref.meta_arrays()["ticker"][index])
    assert not got["padded"].numpy().any()


@pytest.mark.parametrize("shape", SHAPES)
def test_window_map_and_iterable_give_get_dataset_windows_for_every_shape(shaped, shape):
    ref = quarnel.get_dataset(shaped[shape], seed=3)
    wd = quarnel.open_dataset(shaped[shape], seed=3)
    wm = WindowMap(wd)
    assert len(wm) == len(ref) > 0
    for i in [0, 1, len(wm) - 1, -1]:
        one = wm[i]
        batch_of_one = {k: (v.unsqueeze(0) if isinstance(v, torch.Tensor)
                            else {s: t.unsqueeze(0) for s, t in v.items()})
                        for k, v in one.items()}
        assert_windows(batch_of_one, ref, np.array([i % len(wm)]))
    index = np.random.default_rng(0).permutation(len(wm))[:37]
    assert_windows(wm.__getitems__(list(index)), ref, index)
    assert_windows(wm[torch.from_numpy(index)], ref, index)
    # torch's DataLoader calls __getitems__ with each batch of its sampler.
    loader = DataLoader(wm, batch_size=16, shuffle=True, collate_fn=qt.collate,
                        generator=torch.Generator().manual_seed(0))
    seen = []
    for batch in loader:
        assert_windows(batch, ref, batch["index"].numpy())
        seen.append(batch["index"].numpy())
    assert np.array_equal(np.sort(np.concatenate(seen)), np.arange(len(wm)))
    # The streaming dataset yields the same dict.
    for batch in WindowIterable(wd, 16, seed=0):
        assert_windows(batch, ref, batch["index"].numpy())
    with pytest.raises(IndexError):
        wm[len(wm)]


def test_the_training_example_stops_resumes_in_a_new_process_and_reports(tmp_path):
    example = pathlib.Path(__file__).parents[2] / "examples" / "train.py"
    done = subprocess.run([sys.executable, str(example), "--quick", "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    stopped = next(line for line in lines if line.startswith("stopped at step"))
    resumed = next(line for line in lines if line.startswith("resumed at step"))
    assert stopped.split()[3] == resumed.split()[3]
    assert resumed.split()[-1] != str(__import__("os").getpid())
    test = next(line for line in lines if line.startswith("test ("))
    mae, persistence = float(test.split("MAE ")[1].split()[0]), float(
        test.split("persistence ")[1].split()[0])
    assert np.isfinite(mae) and 0 < mae < 3 * persistence
    assert sum(line.startswith("  TKR") for line in lines) == 4
