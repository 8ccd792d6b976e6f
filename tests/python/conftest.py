import pathlib

import pytest


@pytest.fixture
def in_dir(tmp_path: pathlib.Path) -> pathlib.Path:
    d = tmp_path / "in"
    d.mkdir()
    return d


REALISTIC_TICKERS = 100
REALISTIC_ROWS = 2_000
REALISTIC_FEATURES = ["Open", "High", "Low", "Close", "Volume"]


def write_price_csv(path: pathlib.Path, rng, rows: int, start_day: int = 0) -> None:
    """A daily OHLCV random walk, `rows` rows from 2000-01-01 plus `start_day` days."""
    import numpy as np

    close = 40.0 * np.exp(np.cumsum(rng.normal(0.0, 0.015, rows)))
    high = close * rng.uniform(1.0, 1.02, rows)
    low = close * rng.uniform(0.98, 1.0, rows)
    open_ = low + (high - low) * rng.uniform(0.0, 1.0, rows)
    volume = rng.integers(10_000, 5_000_000, rows).astype(np.float64)
    days = np.datetime64("2000-01-01", "D") + np.arange(start_day, start_day + rows).astype("timedelta64[D]")
    body = np.column_stack([open_, high, low, close, volume])
    lines = ["Date," + ",".join(REALISTIC_FEATURES)]
    lines += [f"{d}," + ",".join(f"{v:.6f}" for v in row) for d, row in zip(days.astype(str), body)]
    path.write_text("\n".join(lines) + "\n")


@pytest.fixture(scope="session")
def realistic_csv_dir(tmp_path_factory) -> pathlib.Path:
    """100 tickers x 2,000 daily rows x 5 features: the size at which batch and worker faults show."""
    import numpy as np

    d = tmp_path_factory.mktemp("realistic_in")
    rng = np.random.default_rng(20261217)
    for t in range(REALISTIC_TICKERS):
        write_price_csv(d / f"t{t:03d}.csv", rng, REALISTIC_ROWS, start_day=int(rng.integers(0, 30)))
    return d
