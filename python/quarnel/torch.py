"""PyTorch datasets over a quarnel.WindowDataset.

WindowIterable streams the batches of an epoch to a DataLoader (batch_size=None): each DataLoader
worker and each torch.distributed rank takes its part of one global order, and state_dict() /
load_state_dict() resume exactly where an epoch stood, also with another number of workers or
ranks. WindowMap is the map-style dataset: one window by position, or a whole batch in one call.
Both yield dicts of tensors that share memory with the batch quarnel cut:

    x         float32 (n, seq_length, n_features)
    y         float32 (n, horizon, n_targets), when the dataset has a target
    x_future  float32 (n, horizon, n_known), when the dataset has known or calendar inputs
    static    {"real": float32 (n, n_real), "codes": int64 (n, n_categorical)}, with static
              covariates
    ticker    int64 (n,), codes into WindowDataset.tickers, for an embedding table
    padded    bool (n,), True for a window repeated to give every rank as many batches
    index     int64 (n,), the window positions in the dataset

quarnel itself never imports this module, nor torch.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, Optional

import numpy as np
from numpy.typing import NDArray

try:
    import torch
except ModuleNotFoundError as missing:
    if missing.name != "torch":
        raise
    raise ModuleNotFoundError(
        "quarnel.torch needs PyTorch, which is not installed in this environment: install it "
        "(pip install torch) to use WindowIterable and WindowMap; the rest of quarnel works "
        "without it",
        name="torch",
    ) from missing
from torch.utils.data import Dataset, IterableDataset, default_collate, get_worker_info

import quarnel

__all__ = ["WindowIterable", "WindowMap", "batch_tensors", "collate"]

Tensors = dict[str, Any]


def batch_tensors(batch: quarnel.Batch) -> Tensors:
    """A Batch as the dict of tensors the datasets yield, sharing the batch's arrays (the ticker
    and static codes are widened to int64, the index type of an embedding)."""
    n = len(batch)
    out: Tensors = {"x": torch.from_numpy(batch.X)}
    if batch.Y.shape[0] == n:
        out["y"] = torch.from_numpy(batch.Y)
    if batch.X_future.shape[0] == n:
        out["x_future"] = torch.from_numpy(batch.X_future)
    static = batch.static
    if static is not None:
        out["static"] = {
            "real": torch.from_numpy(static.real),
            "codes": torch.from_numpy(static.codes.astype(np.int64)),
        }
    out["ticker"] = torch.from_numpy(batch.ticker.astype(np.int64))
    out["padded"] = torch.from_numpy(batch.padded)
    out["index"] = torch.from_numpy(batch.index)
    return out


def _first(tensors: Tensors) -> Tensors:
    """The first window of a batch dict, each tensor a view without the batch axis."""
    return {key: _first(value) if isinstance(value, dict) else value[0]
            for key, value in tensors.items()}


def collate(batch: Any) -> Any:
    """collate_fn for a DataLoader over WindowMap: the batch dict __getitems__ gives passes
    unchanged; a list of single windows is stacked by torch's default_collate."""
    if isinstance(batch, Mapping):
        return batch
    return default_collate(batch)


def _distributed_shard() -> tuple[int, int]:
    """(rank, world_size) of the default process group, or (0, 1) without one."""
    dist = torch.distributed
    if dist.is_available() and dist.is_initialized():
        return dist.get_rank(), dist.get_world_size()
    return 0, 1


@dataclass
class _Progress:
    """The iteration running in this process: `rank_batches` (a rank-wide iterator from the
    same start, never advanced) turns the batches yielded into a state; this process yields
    the rank's batches offset, offset + stride, ... counted from that start."""

    rank_batches: quarnel.BatchIterator
    offset: int
    stride: int
    worker: Optional[tuple[int, int]]
    yielded: int = 0


class WindowIterable(IterableDataset[Tensors]):
    """The batches of one epoch of `wd` for DataLoader(ds, batch_size=None, num_workers=k).

    The epoch's order (shuffled from (seed, epoch), or the dataset's own) is cut into global
    batches of batch_size x world_size windows; rank r takes positions r, r + world_size, ...
    of each, and DataLoader worker i of k takes the rank's batches i, i + k, ..., which the
    DataLoader hands out in turn, so every window comes once per epoch across ranks and workers
    and every rank gets as many batches. Without drop_last the last global batch is completed
    by repeating the epoch's first windows, marked in "padded" (a single process never gets
    repeats). rank and world_size default to those of torch.distributed when its process group
    is initialised (so create the dataset after init_process_group), else 0 and 1. seed
    defaults to the seed `wd` was opened with, which every rank and worker shares.

    Call set_epoch(e) before each epoch, as with DistributedSampler. state_dict() and
    load_state_dict() follow the Stateful protocol of torchdata's StatefulDataLoader; with a
    plain DataLoader, save state_dict(batches=n) after the loop consumed n batches (see the
    README). A state resumes on any number of workers and ranks, except a worker's own state
    (what state_dict() gives inside a DataLoader worker), which resumes that worker.
    """

    def __init__(
        self,
        wd: quarnel.WindowDataset,
        batch_size: int,
        shuffle: bool = True,
        seed: Optional[int] = None,
        drop_last: bool = False,
        *,
        epoch: int = 0,
        rank: Optional[int] = None,
        world_size: Optional[int] = None,
        permutation: Optional[Literal["keyed", "fisher-yates"]] = None,
    ) -> None:
        if (rank is None) != (world_size is None):
            raise ValueError("give rank and world_size together, or neither to take them "
                             "from torch.distributed")
        if rank is None or world_size is None:
            rank, world_size = _distributed_shard()
        if not 0 <= rank < world_size:
            raise ValueError(f"rank must be in [0, world_size), got rank {rank} of "
                             f"{world_size}")
        self.wd = wd
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.seed = wd.seed if seed is None else seed
        self.drop_last = drop_last
        self.epoch = epoch
        self.rank = rank
        self.world_size = world_size
        self.permutation = permutation
        # A state given to load_state_dict, which the iterations of its epoch start from.
        self._resume: Optional[dict[str, Any]] = None
        self._progress: Optional[_Progress] = None
        # Checked here, where a mistake is easy to trace, rather than in a worker.
        self._batches(None, None)

    def set_epoch(self, epoch: int) -> None:
        """The epoch the next iteration walks; a loaded state applies to its own epoch only."""
        if epoch != self.epoch:
            self._resume = None
            self._progress = None
        self.epoch = epoch

    def __len__(self) -> int:
        """The batches this rank gets in the epoch (from the loaded state, when there is one)."""
        start = self._resume
        return len(self._batches(None if start is None else start["batches"], None))

    def __iter__(self) -> Iterator[Tensors]:
        info = get_worker_info()
        worker, workers = (0, 1) if info is None else (info.id, info.num_workers)
        start, offset = self._start(worker, workers)
        rank_batches = self._batches(start, None)
        batches = self._batches(start, (offset, workers) if workers > 1 else None)
        progress = _Progress(rank_batches, offset, workers,
                             (worker, workers) if workers > 1 else None)
        self._progress = progress
        return self._generate(batches, progress)

    @staticmethod
    def _generate(batches: quarnel.BatchIterator, progress: _Progress) -> Iterator[Tensors]:
        for batch in batches:
            # Counted before the batch leaves, so that a state taken while the consumer holds
            # it counts it as consumed.
            progress.yielded += 1
            yield batch_tensors(batch)

    def state_dict(self, batches: Optional[int] = None) -> dict[str, Any]:
        """Where the epoch stands, as a small JSON-ready dict for load_state_dict.

        Without `batches`: after the batches this process yielded (in a DataLoader worker, the
        worker's own batches: a state that resumes that worker of the same number of workers
        and ranks); before any, the start of the epoch or of the loaded state. With `batches`:
        after the rank consumed that many batches from that start, which resumes on any number
        of workers and ranks: the count a training loop over a DataLoader with workers keeps.
        """
        if batches is not None:
            start = self._resume
            if start is not None and start["worker"] is not None:
                raise ValueError("state_dict(batches=...) counts from a state of the whole "
                                 "rank; the loaded state is one DataLoader worker's")
            rank_batches = self._batches(None if start is None else start["batches"], None)
            return self._state(rank_batches.state_dict(batches=batches), None)
        progress = self._progress
        if progress is None:
            if self._resume is not None:
                return dict(self._resume)
            return self._state(self._batches(None, None).state_dict(batches=0), None)
        done = min(progress.offset + progress.yielded * progress.stride,
                   len(progress.rank_batches))
        return self._state(progress.rank_batches.state_dict(batches=done), progress.worker)

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Continues from a state_dict(): the next iteration of the state's epoch (which becomes
        this dataset's epoch) yields exactly the batches that would have come next."""
        if not isinstance(state, Mapping) or "batches" not in state or "epoch" not in state:
            raise ValueError("load_state_dict takes what WindowIterable.state_dict() returned")
        worker = state.get("worker")
        self._resume = {"epoch": int(state["epoch"]), "batches": dict(state["batches"]),
                        "worker": None if worker is None else [int(w) for w in worker]}
        self.epoch = self._resume["epoch"]
        self._progress = None
        # Refused here, on a state of another dataset or other settings, not in a worker.
        self._batches(self._resume["batches"], None)

    def __getstate__(self) -> dict[str, Any]:
        # A running iteration stays in its process; workers start their own.
        state = dict(self.__dict__)
        state["_progress"] = None
        return state

    def _state(self, batches: dict[str, Any], worker: Optional[tuple[int, int]]) -> dict[str, Any]:
        return {"epoch": self.epoch, "batches": batches,
                "worker": None if worker is None else list(worker)}

    def _start(self, worker: int, workers: int) -> tuple[Optional[dict[str, Any]], int]:
        """The state this process's iteration starts from, and the offset of its first batch
        among the rank's batches from there."""
        resume = self._resume
        if resume is None:
            return None, worker
        if resume["worker"] is None:
            return resume["batches"], worker
        saved = resume["batches"]
        if (resume["worker"] != [worker, workers] or saved["rank"] != self.rank
                or saved["world_size"] != self.world_size):
            raise ValueError(
                f"this state continues DataLoader worker {resume['worker'][0]} of "
                f"{resume['worker'][1]} on rank {saved['rank']} of {saved['world_size']}; this "
                f"is worker {worker} of {workers} on rank {self.rank} of {self.world_size}: "
                f"resume on other workers or ranks from state_dict(batches=n), the rank's state")
        # The worker's next batch is the first of the saved state; its others follow every
        # `workers` batches.
        return saved, 0

    def _batches(self, state: Optional[dict[str, Any]],
                 worker: Optional[tuple[int, int]]) -> quarnel.BatchIterator:
        return self.wd.batches(
            self.batch_size, shuffle=self.shuffle, seed=None if state is not None else self.seed,
            epoch=self.epoch, drop_last=self.drop_last, shard=(self.rank, self.world_size),
            state=state, worker=worker, permutation=self.permutation)


class WindowMap(Dataset[Tensors]):
    """The windows of `wd` as a map-style dataset: ds[i] is window i, ds[indices] and
    ds.__getitems__(indices) a whole batch in one call (what torch's DataLoader calls with a
    batch sampler). Windows are cut with get_dataset's values; each is the dict WindowIterable
    yields, without the batch axis for a single window ("padded" is always False here).

        DataLoader(WindowMap(wd), batch_size=256, shuffle=True, collate_fn=quarnel.torch.collate)
    """

    def __init__(self, wd: quarnel.WindowDataset) -> None:
        self.wd = wd

    def __len__(self) -> int:
        return len(self.wd)

    def __getitem__(self, index: int | Sequence[int] | NDArray[np.integer[Any]] | torch.Tensor
                    ) -> Tensors:
        if isinstance(index, (int, np.integer)) or (
                isinstance(index, torch.Tensor) and index.ndim == 0):
            return _first(self.__getitems__([int(index)]))
        return self.__getitems__(index)

    def __getitems__(self, indices: Sequence[int] | NDArray[np.integer[Any]] | torch.Tensor
                     ) -> Tensors:
        return batch_tensors(self.wd.take(np.asarray(indices, dtype=np.int64)))
