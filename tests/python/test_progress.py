"""progress= on build_dataset and get_dataset: calls with the interpreter lock held, counts that
only grow and end at the total, and an exception from the callable that stops the work."""

import os
import pathlib
import signal

import numpy as np
import pytest
import quarnel


def write_tickers(in_dir: pathlib.Path, tickers: int, rows: int) -> None:
    t = 1_700_000_000 + 60 * np.arange(rows, dtype=np.int64)
    close = 100.0 + np.cumsum(np.sin(np.arange(rows) * 0.01))
    table = np.column_stack([t, close, close + 1.0])
    first = in_dir / "T0000.csv"
    np.savetxt(first, table, fmt=["%d", "%.4f", "%.4f"], delimiter=",",
               header="Date,Close,High", comments="")
    text = first.read_bytes()
    for i in range(1, tickers):
        (in_dir / f"T{i:04d}.csv").write_bytes(text)


class Calls:
    """A progress callable that records its calls; raises `error` at call `raise_at` (1-based)."""

    def __init__(self, raise_at: int = 0, error: BaseException | None = None):
        self.calls: list[tuple[int, int]] = []
        self.raise_at = raise_at
        self.error = error

    def __call__(self, done: int, total: int) -> None:
        self.calls.append((done, total))
        if self.raise_at and len(self.calls) == self.raise_at:
            raise self.error

    def check(self, total: int) -> None:
        """The counts only grow, every call names the total, and the last call, the only one at
        the total, is (total, total)."""
        assert self.calls, "called at least at the end"
        assert all(t == total for _, t in self.calls), self.calls
        dones = [d for d, _ in self.calls]
        assert dones == sorted(dones), self.calls
        assert self.calls[-1] == (total, total)
        assert dones.count(total) == 1, self.calls


@pytest.fixture
def config(tmp_path, in_dir):
    write_tickers(in_dir, 40, 300)
    return quarnel.create_config(str(in_dir), str(tmp_path / "out"), ["Close"], 8, 2, "Close")


def test_a_build_and_its_loads_report_their_tickers(config):
    build = Calls()
    manifest = quarnel.build_dataset(config, thread_count=2, verbose=False, progress=build)
    build.check(40)
    manifest_path = pathlib.Path(config.output_dir) / "manifest.json"
    loads = [
        (manifest, {}),
        (manifest_path, {}),
        (manifest, {"percentage": 0.1}),
        (str(manifest_path), {"time_range": (None, 1_700_000_000 * 10**9 + 60 * 10**9 * 100)}),
    ]
    for source, kwargs in loads:
        load = Calls()
        plain = quarnel.get_dataset(source, thread_count=2, seed=1, **kwargs)
        watched = quarnel.get_dataset(source, thread_count=2, seed=1, progress=load, **kwargs)
        load.check(40)
        np.testing.assert_array_equal(watched.X, plain.X)
        opened = Calls()
        lazy = quarnel.open_dataset(source, thread_count=2, seed=1, progress=opened, **kwargs)
        opened.check(40)
        np.testing.assert_array_equal(lazy.take(np.arange(len(lazy))).X, plain.X)


def test_none_is_no_callable_and_anything_else_must_be_one(config):
    quarnel.build_dataset(config, verbose=False, progress=None)
    with pytest.raises(TypeError):
        quarnel.build_dataset(config, verbose=False, progress=42)
    with pytest.raises(TypeError):
        quarnel.get_dataset(pathlib.Path(config.output_dir) / "manifest.json", progress="x")


def test_an_exception_from_the_callable_stops_the_build_and_propagates(config):
    # However short the build, the first call comes before the manifest is written.
    error = ValueError("enough")
    calls = Calls(raise_at=1, error=error)
    with pytest.raises(ValueError) as raised:
        quarnel.build_dataset(config, thread_count=1, verbose=False, progress=calls)
    assert raised.value is error
    assert len(calls.calls) == 1, "never called again once it raised"
    assert not (pathlib.Path(config.output_dir) / "manifest.json").exists()


def test_an_exception_from_the_callable_stops_a_load_and_propagates(config):
    manifest = quarnel.build_dataset(config, verbose=False)
    with pytest.raises(ZeroDivisionError):
        quarnel.get_dataset(manifest, progress=lambda done, total: 1 / 0)


def test_ctrl_c_raised_in_the_callable_stops_the_build(config):
    def interrupt(done: int, total: int) -> None:
        os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        quarnel.build_dataset(config, thread_count=1, verbose=False, progress=interrupt)
    assert not (pathlib.Path(config.output_dir) / "manifest.json").exists()


def test_the_printed_lines_do_not_change_with_a_callable(config, capfd):
    quarnel.build_dataset(config, thread_count=1)
    plain = capfd.readouterr().out
    quarnel.build_dataset(config, thread_count=1, progress=lambda done, total: None)
    watched = capfd.readouterr().out
    assert "[T0000] Read 300 rows" in plain
    assert watched == plain
