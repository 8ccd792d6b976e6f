"""Deterministic sample data: one CSV file of plausible OHLCV rows per ticker.

    python examples/make_sample_data.py OUT_DIR --tickers N --rows R --seed S [--interval minute]

writes OUT_DIR/TKR0001.csv ... with the header `Date,open,high,low,close,volume`, business-day
dates `YYYY-MM-DD` from 2000-01-03 on (or, with `--interval minute`, one-minute bars
`YYYY-MM-DD HH:MM:SS` from 09:30 to 15:59 of each business day), prices from a geometric random
walk (high >= max(open, close), low <= min(open, close), four decimals), integer-valued volumes
and a few empty value cells. The same arguments always give the same bytes. Importable as
`make_sample_data(out_dir, tickers, rows, seed=0)`; NumPy only, and the text is rendered with
array operations (no per-cell Python formatting), so 200 tickers x 20,000 rows take seconds.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np

HEADER = b"Date,open,high,low,close,volume\n"
FIRST_DATE = np.datetime64("2000-01-03")  # a Monday
PRICE_DECIMALS = 4
DEFAULT_EMPTY_FRACTION = 0.0005
BARS_PER_DAY = 390  # one-minute bars from 09:30 to 15:59
LAST_DATE = np.datetime64("2262-04-11")  # the last day whose nanosecond timestamp fits 64 bits
CHUNK_ROWS = 1 << 16


def ticker_names(count: int) -> list[str]:
    """Distinct upper-case ticker names TKR0001, TKR0002, ... (wider when count needs it)."""
    width = max(4, len(str(count)))
    return [f"TKR{i:0{width}d}" for i in range(1, count + 1)]


def business_days(rows: int) -> np.ndarray:
    """The first `rows` business days (Monday to Friday) from FIRST_DATE, as datetime64[D]."""
    return np.busday_offset(FIRST_DATE, np.arange(rows), roll="forward")


def date_texts(rows: int, interval: str = "day") -> np.ndarray:
    """The Date cells of `rows` rows as an (rows, width) uint8 array of ASCII text."""
    if interval == "day":
        days = business_days(rows)
        stamps, unit, width = days, "D", 10
    elif interval == "minute":
        days = business_days(-(-rows // BARS_PER_DAY))
        minutes = np.arange(rows)
        stamps = (days[minutes // BARS_PER_DAY].astype("datetime64[s]")
                  + np.timedelta64(9 * 3600 + 30 * 60, "s")
                  + (minutes % BARS_PER_DAY) * np.timedelta64(60, "s"))
        unit, width = "s", 19
    else:
        raise ValueError(f"interval must be 'day' or 'minute', not {interval!r}")
    if rows and days[-1] > LAST_DATE:
        raise ValueError(f"{rows} rows of interval {interval!r} run past {LAST_DATE}")
    text = np.datetime_as_string(stamps, unit=unit).astype(f"S{width}")
    chars = text.view(np.uint8).reshape(rows, width).copy()
    if width == 19:
        chars[:, 10] = ord(" ")
    return chars


def _digit_field(values: np.ndarray, min_digits: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """Decimal digits of non-negative integers (below 2**53), right-aligned in a fixed width.

    Returns (chars, keep): `chars` is an (n, width) uint8 array of ASCII digits, `keep` marks the
    positions that belong to each number (no leading zeros beyond `min_digits`).
    """
    values = values.astype(np.float64)
    top = int(values.max()) if values.size else 0
    width = max(min_digits, len(str(top)))
    # Float division is exact enough here: floor(v / 10**k) is exact for integers v < 2**53.
    powers = 10.0 ** np.arange(width - 1, -1, -1)
    leading = np.floor(values[:, None] / powers)  # the number cut after each position
    leading[:, 1:] -= 10.0 * leading[:, :-1]  # each position's digit alone
    chars = leading.astype(np.uint8) + ord("0")
    digits = np.maximum(1 + (values[:, None] >= powers[:-1]).sum(axis=1), min_digits)
    keep = np.arange(width)[None, :] >= (width - digits)[:, None]
    return chars, keep


def _render_rows(date_chars: np.ndarray, columns: list[np.ndarray], decimals: list[int],
                 empty: np.ndarray) -> bytes:
    """CSV text of the data rows: date, then each column with its decimals; empty cells blank."""
    n = date_chars.shape[0]
    parts: list[np.ndarray] = [date_chars]
    keeps: list[np.ndarray] = [np.ones(date_chars.shape, dtype=bool)]
    comma = np.full((n, 1), ord(","), dtype=np.uint8)
    point = np.full((n, 1), ord("."), dtype=np.uint8)
    for index, (column, places) in enumerate(zip(columns, decimals)):
        present = ~empty[:, index]
        parts.append(comma)
        keeps.append(np.ones((n, 1), dtype=bool))
        chars, keep = _digit_field(np.rint(column * 10.0**places), min_digits=places + 1)
        keep &= present[:, None]
        split = chars.shape[1] - places
        parts += [chars[:, :split]]
        keeps += [keep[:, :split]]
        if places:
            parts += [point, chars[:, split:]]
            keeps += [present[:, None], keep[:, split:]]
    parts.append(np.full((n, 1), ord("\n"), dtype=np.uint8))
    keeps.append(np.ones((n, 1), dtype=bool))
    matrix = np.concatenate(parts, axis=1)
    mask = np.concatenate(keeps, axis=1)
    return matrix[mask].tobytes()


def _ticker_series(rng: np.random.Generator, rows: int, steps_per_day: int) -> list[np.ndarray]:
    """open, high, low, close, volume of one ticker: a geometric random walk of closes."""
    start = rng.uniform(20.0, 400.0)
    sigma = rng.uniform(0.008, 0.02) / np.sqrt(steps_per_day)
    drift = rng.normal(0.0002, 0.0002) / steps_per_day
    log_close = np.log(start) + np.cumsum(rng.normal(drift - 0.5 * sigma**2, sigma, rows))
    # Keep prices printable with four decimals in a plausible range on very long walks.
    close = np.exp(np.clip(log_close, np.log(0.05), np.log(2e6)))
    previous = np.concatenate(([start], close[:-1]))
    open_ = previous * np.exp(rng.normal(0.0, sigma * 0.3, rows))
    top = np.maximum(open_, close)
    bottom = np.minimum(open_, close)
    high = top * (1.0 + np.abs(rng.normal(0.0, sigma * 0.5, rows)))
    low = bottom * (1.0 - np.minimum(np.abs(rng.normal(0.0, sigma * 0.5, rows)), 0.5))
    scale = 10.0**PRICE_DECIMALS
    # Round first so that the printed values keep high >= max(open, close) >= min >= low.
    open_, close = np.rint(open_ * scale) / scale, np.rint(close * scale) / scale
    high = np.maximum(np.ceil(high * scale) / scale, np.maximum(open_, close))
    low = np.minimum(np.floor(low * scale) / scale, np.minimum(open_, close))
    volume = np.rint(rng.lognormal(np.log(rng.uniform(2e5, 5e6) / steps_per_day), 0.6, rows))
    return [open_, high, low, close, volume]


def make_sample_data(out_dir: str | pathlib.Path, tickers: int, rows: int, seed: int = 0,
                     empty_fraction: float = DEFAULT_EMPTY_FRACTION,
                     interval: str = "day") -> list[pathlib.Path]:
    """Writes `tickers` CSV files of `rows` data rows each into `out_dir`; returns their paths.

    Each value cell is left empty with probability `empty_fraction`; the date cell never is.
    `interval` is "day" (business days, at most about 68,000 rows) or "minute" (bars of
    business days from 09:30).
    """
    if tickers < 0 or rows < 0:
        raise ValueError("tickers and rows must be non-negative")
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    date_chars = date_texts(rows, interval)
    children = np.random.SeedSequence(seed).spawn(tickers)
    paths = []
    for name, child in zip(ticker_names(tickers), children):
        rng = np.random.default_rng(child)
        columns = _ticker_series(rng, rows, BARS_PER_DAY if interval == "minute" else 1)
        empty = rng.random((rows, len(columns))) < empty_fraction
        path = out / f"{name}.csv"
        with open(path, "wb") as f:
            f.write(HEADER)
            for start in range(0, rows, CHUNK_ROWS):
                part = slice(start, start + CHUNK_ROWS)
                f.write(_render_rows(date_chars[part], [c[part] for c in columns],
                                     [PRICE_DECIMALS] * 4 + [0], empty[part]))
        paths.append(path)
    return paths


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", type=pathlib.Path)
    parser.add_argument("--tickers", type=int, default=5)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--empty-fraction", type=float, default=DEFAULT_EMPTY_FRACTION)
    parser.add_argument("--interval", choices=["day", "minute"], default="day")
    args = parser.parse_args(argv)
    paths = make_sample_data(args.out_dir, args.tickers, args.rows, args.seed,
                             args.empty_fraction, args.interval)
    print(f"wrote {len(paths)} files of {args.rows} rows to {args.out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
