"""Rank processes for the torch.distributed tests of quarnel.torch, started by
torch.multiprocessing.spawn: each joins a gloo process group on loopback, draws its batches
through a DataLoader with workers and writes what it drew to a file for the test to check."""

from __future__ import annotations

import json
import os
import pathlib
import signal
from typing import Any, Optional

import numpy as np


def save_drawn(path: pathlib.Path, drawn: list[dict[str, Any]]) -> None:
    np.savez(path, sizes=np.array([len(b["index"]) for b in drawn], dtype=np.int64),
             index=np.concatenate([b["index"].numpy() for b in drawn] or [np.empty(0, np.int64)]),
             padded=np.concatenate([b["padded"].numpy() for b in drawn] or [np.empty(0, bool)]))


def run_rank(rank: int, world: int, init_method: str, manifest: str, open_kwargs: dict[str, Any],
             batch_size: int, seed: int, epoch: int, workers: int, out_dir: str,
             resume: Optional[str], kill: Optional[tuple[int, int]]) -> None:
    """Draws one epoch on this rank. With `kill=(step, more)`, saves the rank's state after
    `step` batches as a checkpoint would, draws `more` batches and dies by SIGKILL."""
    import torch.distributed as dist
    from torch.utils.data import DataLoader

    import quarnel
    from quarnel.torch import WindowIterable

    os.environ["GLOO_SOCKET_IFNAME"] = "lo"
    dist.init_process_group("gloo", init_method=init_method, rank=rank, world_size=world)
    out = pathlib.Path(out_dir)
    wd = quarnel.open_dataset(manifest, **open_kwargs)
    # rank and world size come from the process group.
    ds = WindowIterable(wd, batch_size, seed=seed, epoch=epoch)
    assert (ds.rank, ds.world_size) == (rank, world)
    if resume is not None:
        ds.load_state_dict(json.loads(pathlib.Path(resume).read_text()))
    loader = DataLoader(ds, batch_size=None, num_workers=workers)
    expected_batches = len(loader)
    drawn: list[dict[str, Any]] = []
    for step, batch in enumerate(loader, 1):
        taken = wd.take(batch["index"].numpy())
        assert np.array_equal(batch["x"].numpy(), taken.X)
        assert np.array_equal(batch["y"].numpy(), taken.Y)
        drawn.append(batch)
        if kill is not None and step == kill[0]:
            (out / f"state-{rank}.json").write_text(json.dumps(ds.state_dict(batches=step)))
            save_drawn(out / f"rank-{rank}.npz", drawn)
            dist.barrier()
        if kill is not None and step == kill[0] + kill[1]:
            os.kill(os.getpid(), signal.SIGKILL)
    assert len(drawn) == expected_batches
    save_drawn(out / f"rank-{rank}.npz", drawn)
    dist.barrier()
    dist.destroy_process_group()
