"""Two pictures of a built dataset: one window, and one ticker's timeline split by time.

    python examples/plot_window.py [--manifest PATH] [--ticker NAME|CODE] [--window N]
                                   [--out PNG] [--timeline-out PNG] [--fit-end T] [--val-end T]

writes two PNG files and prints their paths, one a line:

1. `--out`: window N of the ticker (its windows in time order, N from 0): its scaled inputs X
   side by side (the normalised view); every target over its raw values around the window, with
   Y marked on the target rows; every input column over its raw values on an axis of its own, so
   a volume of 1e7 never flattens prices of 20; and, when the dataset has them, panels for the
   known columns, the calendar features and the ticker's static covariates. The title names each
   column's scaler kind.
2. `--timeline-out`: every window of the ticker along its timeline, coloured by the split it
   falls in: train `time_range=(None, fit_end)`, validation `(fit_end, val_end)` and test
   `(val_end, None)`, with the windows that straddle a boundary in none of them. fit_end is the
   manifest's own (the scalers saw only rows before it), else --fit-end, else 60% of the way
   along the ticker; val_end is --val-end, else halfway from fit_end to the ticker's last row.

Everything comes from the dataset through quarnel's public functions: the raw values are the
load's own windows mapped back with `inverse_features` / `inverse_targets`, so the pictures work
for CSV, `.csv.gz`, table-built and row-store datasets, with or without the input files. A ticker
is named by its name or by its code, its position in the dataset's ticker code table.

Without --manifest a small sample dataset is generated and built in a temporary directory. Needs
matplotlib (`pip install matplotlib`); the quarnel module itself does not.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import tempfile
from dataclasses import dataclass
from typing import Any

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import quarnel  # noqa: E402

DEFAULT_OUT = pathlib.Path("demo_output") / "window.png"
DEFAULT_TIMELINE_OUT = pathlib.Path("demo_output") / "timeline.png"
DPI = 72
SPLIT_COLOURS = {"train": "tab:blue", "validation": "tab:orange", "test": "tab:green",
                 "in no split": "0.75"}


def import_pyplot() -> Any:
    """matplotlib's pyplot on a backend that needs no display, or exit with what to install."""
    try:
        import matplotlib
    except ImportError:
        sys.exit("plot_window.py needs matplotlib, which is not installed: "
                 "pip install matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


@dataclass
class Layout:
    """What the dataset's manifest says about its columns."""

    features: list[str]
    known: list[str]
    calendar: list[str]
    targets: list[str]
    scale_targets: bool
    fit_end: int | None

    @staticmethod
    def read(manifest_path: pathlib.Path) -> Layout:
        doc = json.loads(manifest_path.read_text(encoding="utf-8"))
        targets = list(doc.get("target_columns") or [])
        if not targets and doc.get("target_column"):
            targets = [doc["target_column"]]
        return Layout(list(doc["feature_columns"]), list(doc.get("known_columns") or []),
                      list(doc.get("calendar") or []), targets,
                      bool(doc.get("scale_targets")), doc.get("fit_end"))

    @property
    def inputs(self) -> list[str]:
        """The columns of X that have a scaler: the features, then the known columns."""
        return self.features + self.known


@dataclass
class TickerRows:
    """One ticker's raw values by row (NaN where no window of the load holds the row)."""

    times: np.ndarray  # datetime64[ns] of each row; NaT where no window names its time
    values: dict[str, np.ndarray]


def ticker_code(wd: quarnel.WindowDataset, ticker: str | None) -> int:
    """The code of the named ticker (a name or a code), else of the first one with windows."""
    if ticker is None:
        codes = wd.meta_arrays()["ticker"]
        if len(codes) == 0:
            sys.exit("this dataset has no windows")
        return int(codes.min())
    name = "".join(ticker.split()).upper()
    if name in wd.tickers:
        return wd.tickers.index(name)
    if not ticker.isdigit():
        sys.exit(f"no ticker {ticker!r} in this dataset")
    if int(ticker) >= len(wd.tickers):
        sys.exit(f"--ticker code must be below {len(wd.tickers)}")
    return int(ticker)


def open_ticker(manifest_path: pathlib.Path, ticker: str | None) -> tuple[str, int, Any]:
    """The ticker's name, its code and its windows in time order."""
    everything = quarnel.open_dataset(manifest_path, shuffle=False, seed=0)
    code = ticker_code(everything, ticker)
    name = everything.tickers[code]
    wd = quarnel.open_dataset(manifest_path, tickers=[name], shuffle=False, seed=0)
    if wd.n_windows() == 0:
        sys.exit(f"ticker {name} has no windows")
    return name, code, wd


def covering_windows(meta: dict[str, Any]) -> np.ndarray:
    """Few windows whose input rows and target rows together cover every row any window has."""
    picked, inputs_to, targets_to = [], -1, -1
    for i, (start, end, t_start, t_end) in enumerate(zip(
            meta["start_row"], meta["end_row"], meta["target_start"], meta["target_end"])):
        if end > inputs_to or (t_start >= 0 and t_end - 1 > targets_to):
            picked.append(i)
            inputs_to = max(inputs_to, int(end))
            targets_to = max(targets_to, int(t_end) - 1)
    return np.asarray(picked, dtype=np.int64)


def raw_rows(wd: quarnel.WindowDataset, layout: Layout) -> TickerRows:
    """The raw values of one ticker's rows, mapped back from its windows by the load itself."""
    meta: dict[str, Any] = dict(wd.meta_arrays())
    # The ticker's newest seq_length rows, as the prediction set holds them: the rows after the
    # last window's inputs are in no window's X. The load holds this one ticker, so window 0's
    # scalers are the ticker's own.
    newest = wd.get_prediction_windows()
    n_rows = int(max(meta["end_row"].max(), meta["target_end"].max() - 1,
                     newest.end_row.max(initial=-1))) + 1
    times = np.full(n_rows, np.datetime64("NaT", "ns"))
    for row_key, time_key in (("start_row", "start_time"), ("end_row", "end_time"),
                              ("target_start", "target_start_time")):
        has = meta[row_key] >= 0
        times[meta[row_key][has]] = meta[time_key][has]
    has = meta["target_end"] >= 0
    times[meta["target_end"][has] - 1] = meta["target_end_time"][has]

    # Rows after the last one a window names (the last future_horizon rows of a dataset without
    # a target) take their times from the prediction set, one as_of step back at a time.
    row, when, last = n_rows - 1, None, newest
    while len(last) > 0 and row >= 0 and np.isnat(times[row]):
        when = last.last_time[0]
        times[row] = when
        row -= 1
        last = wd.get_prediction_windows(as_of=int(when.astype(np.int64)) - 1)

    values = {name: np.full(n_rows, np.nan) for name in layout.inputs + layout.targets}
    if len(newest) > 0:
        x = wd.inverse_features(newest.X, np.zeros(len(newest), dtype=np.int64))
        rows = np.arange(newest.end_row[0] - x.shape[1] + 1, newest.end_row[0] + 1)
        for j, name in enumerate(layout.inputs):
            values[name][rows] = x[0, :, j]
    picked = covering_windows(meta)
    # A few thousand windows at a time, so a long ticker never holds all its windows at once.
    for chunk in np.array_split(picked, max(1, len(picked) // 4096)):
        batch = wd.take(chunk)
        x = wd.inverse_features(batch.X, batch.index)
        for k, i in enumerate(chunk):
            rows = np.arange(meta["start_row"][i], meta["end_row"][i] + 1)
            for j, name in enumerate(layout.inputs):
                values[name][rows] = x[k, :, j]
        if layout.targets:
            y = wd.inverse_targets(batch.Y, batch.index)
            for k, i in enumerate(chunk):
                rows = np.arange(meta["target_start"][i], meta["target_end"][i])
                for j, name in enumerate(layout.targets):
                    values[name][rows] = y[k, :, j]
    return TickerRows(times, values)


def scaler_kinds(manifest_path: pathlib.Path, ticker: str, columns: list[str]) -> dict[str, str]:
    """The kind of each column's fitted scaler for the ticker, as the manifest records it."""
    return {c: quarnel.get_feature_scaler(manifest_path, ticker, c).params.kind.name
            for c in columns}


def day(t: np.datetime64) -> str:
    return "?" if np.isnat(t) else str(np.datetime_as_string(t, unit="m")).replace("T00:00", "")


def draw_window(manifest_path: pathlib.Path, out: pathlib.Path, ticker: str | None = None,
                window: int = 0) -> pathlib.Path:
    """Draw one window of a ticker (its windows counted in time order) into a PNG file."""
    plt = import_pyplot()
    layout = Layout.read(manifest_path)
    name, code, wd = open_ticker(manifest_path, ticker)
    if not 0 <= window < wd.n_windows():
        sys.exit(f"--window must be below {wd.n_windows()}, the windows of {name}")
    meta = wd.meta_arrays()
    raw = raw_rows(wd, layout)
    start, end = int(meta["start_row"][window]), int(meta["end_row"][window])
    t_start, t_end = int(meta["target_start"][window]), int(meta["target_end"][window])
    has_target = t_start >= 0 and bool(layout.targets)
    last = max(end, t_end - 1)
    around = np.arange(start, last + 1)
    inputs = np.arange(start, end + 1)
    batch = wd.take([window])
    kinds = scaler_kinds(manifest_path, name, list(dict.fromkeys(layout.inputs + layout.targets)))

    n_in = len(layout.inputs)
    n_grid = (n_in + 2) // 3
    panels = ([("scaled", 1.2)] + [("target", 1.0)] * len(layout.targets)
              + [("grid", 0.9 * n_grid)] + ([("known", 1.0)] if layout.known else [])
              + ([("calendar", 1.0)] if layout.calendar else [])
              + ([("static", 0.5)] if batch.static is not None else []))
    fig = plt.figure(figsize=(10, 2.6 * sum(h for _, h in panels) + 1.0), layout="constrained")
    grid = fig.add_gridspec(len(panels), 1, height_ratios=[h for _, h in panels])
    fig.suptitle(f"{name} (code {code}), window {window} of {wd.n_windows()}: rows {start}..{end}"
                 f" ({day(meta['start_time'][window])} .. {day(meta['end_time'][window])})\n"
                 "scalers: " + ", ".join(f"{c} {k}" for c, k in kinds.items()))

    def mark_window(ax: Any) -> None:
        if t_start >= 0:
            ax.axvline(end + 0.5, color="0.3", linestyle=":", linewidth=1)
        ax.set_xlim(start - 0.5, last + 0.5)

    for p, (kind, _) in enumerate(panels):
        if kind == "scaled":
            ax = fig.add_subplot(grid[p])
            for j, c in enumerate(layout.inputs):
                ax.plot(inputs, batch.X[0, :, j], label=f"{c} ({kinds[c]})")
            ax.set_title(f"scaled inputs X (the normalised view): {n_in} columns over rows "
                         f"{start}..{end}")
            ax.legend(loc="best", fontsize="x-small", ncol=3)
            mark_window(ax)
        elif kind == "target":
            j = sum(1 for q, (k, _) in enumerate(panels) if k == "target" and q < p)
            c = layout.targets[j]
            ax = fig.add_subplot(grid[p])
            ax.plot(around, raw.values[c][around], color="0.6", label=f"{c}, raw")
            if has_target:
                y = batch.Y[0, :, j]
                if layout.scale_targets:
                    y = wd.inverse_targets(batch.Y, batch.index)[0, :, j]
                ax.plot(np.arange(t_start, t_end), y, "o-", color="tab:red",
                        label=f"Y, target rows {t_start}..{t_end - 1}"
                              + (" (unscaled)" if layout.scale_targets else ""))
            ax.set_title(f"target {c}: raw values"
                         + (f" (scaled in Y by {kinds[c]})" if layout.scale_targets else ""))
            ax.legend(loc="best", fontsize="x-small")
            mark_window(ax)
        elif kind == "grid":
            sub = grid[p].subgridspec(n_grid, 3)
            for j, c in enumerate(layout.inputs):
                ax = fig.add_subplot(sub[j // 3, j % 3])
                ax.plot(around, raw.values[c][around], color=f"C{j}")
                ax.set_title(f"{c} raw ({kinds[c]})", fontsize="small")
                ax.tick_params(labelsize="x-small")
                mark_window(ax)
        elif kind == "known":
            ax = fig.add_subplot(grid[p])
            for j, c in enumerate(layout.known):
                scaler = quarnel.get_feature_scaler(manifest_path, name, c)
                ax.plot(inputs, raw.values[c][inputs], color=f"C{j}", label=f"{c} (inputs)")
                if t_start >= 0 and batch.X_future.shape[1] > 0:
                    ahead = scaler.inverse_transform(batch.X_future[0, :, j].astype(np.float64))
                    ax.plot(np.arange(t_start, t_end), ahead, "s--", color=f"C{j}",
                            label=f"{c} (X_future, unscaled)")
            ax.set_title("known columns, raw: known ahead for the target rows")
            ax.legend(loc="best", fontsize="x-small")
            mark_window(ax)
        elif kind == "calendar":
            ax = fig.add_subplot(grid[p])
            for j, c in enumerate(layout.calendar):
                for part, style in ((0, "-"), (1, "--")):
                    col = n_in + 2 * j + part
                    label = f"{c} {'sin' if part == 0 else 'cos'}"
                    ax.plot(inputs, batch.X[0, :, col], style, color=f"C{j}", label=label)
                    if t_start >= 0 and batch.X_future.shape[1] > 0:
                        ax.plot(np.arange(t_start, t_end),
                                batch.X_future[0, :, len(layout.known) + 2 * j + part],
                                style, marker=".", color=f"C{j}")
            ax.set_title("calendar features (sin, cos of each cycle), inputs and target rows")
            ax.legend(loc="best", fontsize="x-small", ncol=2)
            mark_window(ax)
        elif kind == "static":
            static = batch.static
            ax = fig.add_subplot(grid[p])
            labels = list(static.real_columns)
            bars = ax.barh(np.arange(len(labels)), static.real[0], color="tab:purple",
                           height=0.5)
            ax.bar_label(bars, fmt="%.3f", fontsize="x-small")
            reach = max(3.0, float(np.abs(static.real[0]).max(initial=0.0)) * 1.2)
            ax.set_xlim(-reach, reach)
            ax.axvline(0.0, color="0.3", linewidth=0.8)
            ax.set_yticks(np.arange(len(labels)), labels)
            ax.set_xlabel("standard-scaled")
            words = []
            for j, c in enumerate(static.categorical_columns):
                k = int(static.codes[0, j])
                words.append(f"{c} = {static.vocabularies[c][k - 1] if k else 'unknown'}"
                             f" (code {k})")
            ax.set_title(f"static covariates of {name}: " + (", ".join(words) or "no categories"),
                         fontsize="small")
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=DPI)
    plt.close(fig)
    return out


def to_ns(t: Any) -> np.datetime64:
    """A time as quarnel takes it (text, a datetime, integer nanoseconds) as datetime64[ns]."""
    if isinstance(t, (int, np.integer)):
        return np.datetime64(int(t), "ns")
    return np.datetime64(t, "ns")


def split_bounds(layout: Layout, times: np.ndarray, fit_end: Any,
                 val_end: Any) -> tuple[np.datetime64, np.datetime64, bool]:
    """fit_end and val_end, and whether fit_end is the one the scalers were fitted with."""
    first, last = times.min(), times.max()
    fitted = layout.fit_end is not None
    if fitted:
        cut = to_ns(layout.fit_end)
    elif fit_end is not None:
        cut = to_ns(fit_end)
    else:
        cut = first + (last - first) * 6 // 10
    end = to_ns(val_end) if val_end is not None else cut + (last - cut) // 2
    if end <= cut:
        sys.exit(f"--val-end ({day(end)}) must come after fit_end ({day(cut)})")
    return cut, end, fitted


def draw_timeline(manifest_path: pathlib.Path, out: pathlib.Path, ticker: str | None = None,
                  fit_end: Any = None, val_end: Any = None) -> pathlib.Path:
    """Draw a ticker's windows along its timeline, coloured by train, validation and test."""
    plt = import_pyplot()
    from matplotlib.collections import LineCollection
    import matplotlib.dates as mdates

    layout = Layout.read(manifest_path)
    name, code, wd = open_ticker(manifest_path, ticker)
    meta = wd.meta_arrays()
    raw = raw_rows(wd, layout)
    known = ~np.isnat(raw.times)
    cut, end, fitted = split_bounds(layout, raw.times[known], fit_end, val_end)
    ranges = {"train": (None, cut), "validation": (cut, end), "test": (end, None)}
    split = np.full(wd.n_windows(), "in no split", dtype=object)
    for label, (lo, hi) in ranges.items():
        try:
            part = quarnel.open_dataset(manifest_path, tickers=[name], shuffle=False, seed=0,
                                        time_range=(lo, hi))
        except quarnel.ConfigError:  # no window of the ticker lies wholly inside the range
            continue
        split[np.isin(meta["start_row"], part.meta_arrays()["start_row"])] = label

    shown = (layout.targets or layout.features)[0]
    fig, (line, bars) = plt.subplots(2, 1, figsize=(10, 7), sharex=True, layout="constrained",
                                     height_ratios=[1, 1.4])
    fig.suptitle(f"{name} (code {code}): {wd.n_windows()} windows split by time\n"
                 f"train time_range=(None, {day(cut)}), validation ({day(cut)}, {day(end)}), "
                 f"test ({day(end)}, None)")
    line.plot(raw.times[known], raw.values[shown][known], color="0.3", linewidth=0.8)
    for label, (lo, hi) in ranges.items():
        line.axvspan(lo if lo is not None else raw.times[known].min(),
                     hi if hi is not None else raw.times[known].max(),
                     color=SPLIT_COLOURS[label], alpha=0.15, label=label)
    line.axvline(cut, color="black", linewidth=1,
                 label="fit_end: scalers fitted before" if fitted else "train ends (no fit_end)")
    line.set_title(f"{shown}, raw")
    line.legend(loc="best", fontsize="x-small")

    has_target = meta["target_end"] >= 0
    first_t = meta["start_time"]
    last_t = np.where(has_target, meta["target_end_time"], meta["end_time"])
    x0, x1 = mdates.date2num(first_t), mdates.date2num(last_t)
    y = np.arange(wd.n_windows())
    for label, colour in SPLIT_COLOURS.items():
        mine = split == label
        segments = np.stack([np.column_stack([x0[mine], y[mine]]),
                             np.column_stack([x1[mine], y[mine]])], axis=1)
        bars.add_collection(LineCollection(list(segments), colors=colour, linewidths=1.5,
                                           label=f"{label}: {int(mine.sum())} windows"))
    bars.axvline(cut, color="black", linewidth=1)
    bars.axvline(end, color="black", linewidth=1, linestyle="--")
    bars.set_ylim(-1, wd.n_windows())
    bars.set_ylabel("window (time order)")
    bars.set_title("each window from its first input row to its last target row")
    bars.legend(loc="upper left", fontsize="x-small")
    bars.xaxis_date()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=DPI)
    plt.close(fig)
    return out


def build_sample(root: pathlib.Path) -> pathlib.Path:
    """A small dataset of three tickers: prices and a log-scaled volume, a calendar feature."""
    from make_sample_data import make_sample_data

    make_sample_data(root / "csv", tickers=3, rows=400, seed=1)
    config = quarnel.create_config(root / "csv", root / "out",
                                   ["open", "high", "low", "close", "volume"], 32, 8,
                                   target_column="close", calendar=["day_of_week"],
                                   scaler_kind={"close": quarnel.ScalerKind.Robust,
                                                "volume": quarnel.ScalerKind.LogStandard},
                                   fit_end="2000-12-01", missing="ffill")
    quarnel.build_dataset(config, verbose=False)
    return root / "out" / "manifest.json"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--manifest", type=pathlib.Path, help="manifest.json of a built dataset")
    parser.add_argument("--ticker", help="a ticker name or code (default: the first with windows)")
    parser.add_argument("--window", type=int, default=0,
                        help="which of the ticker's windows, in time order (default 0)")
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT,
                        help=f"the window picture (default {DEFAULT_OUT})")
    parser.add_argument("--timeline-out", type=pathlib.Path, default=DEFAULT_TIMELINE_OUT,
                        help=f"the timeline picture (default {DEFAULT_TIMELINE_OUT})")
    parser.add_argument("--fit-end", help="where training ends when the manifest has no fit_end")
    parser.add_argument("--val-end", help="where validation ends and test begins")
    args = parser.parse_args(argv)
    import_pyplot()
    with tempfile.TemporaryDirectory() as tmp:
        manifest = args.manifest if args.manifest is not None else build_sample(pathlib.Path(tmp))
        if args.manifest is None and args.val_end is None:
            args.val_end = "2001-03-01"
        window = draw_window(manifest, args.out, args.ticker, args.window)
        timeline = draw_timeline(manifest, args.timeline_out, args.ticker, args.fit_end,
                                 args.val_end)
    print(window.resolve())
    print(timeline.resolve())


if __name__ == "__main__":
    main()
