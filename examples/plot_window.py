"""A picture of one window: what the model sees, what it should predict, and the way back.

    python examples/plot_window.py [--manifest PATH] [--window N] [--out PNG]

draws three panels into a PNG file and prints its path:

1. the window's scaled inputs (X), one line per feature over the window's rows;
2. its raw targets (Y) over the target rows, on the target column's raw CSV values around them;
3. the window's last input row unscaled with the ticker's fitted scalers, beside the values the
   CSV file holds on that row: the two agree up to float32 rounding.

Without --manifest a small sample dataset is generated and built in a temporary directory. Needs
matplotlib (`pip install matplotlib`); the quarnel module itself does not.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import quarnel  # noqa: E402

DEFAULT_OUT = pathlib.Path("demo_output") / "window.png"


def import_pyplot():
    """matplotlib's pyplot on a backend that needs no display, or exit with what to install."""
    try:
        import matplotlib
    except ImportError:
        sys.exit("plot_window.py needs matplotlib, which is not installed: "
                 "pip install matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def csv_columns(doc: dict, manifest_path: pathlib.Path, ticker: str) -> dict[str, np.ndarray]:
    """The value columns of the ticker's CSV file, by name, in file order."""
    # A relative input directory is relative to where the dataset was built; the absolute one
    # recorded at build time finds it from anywhere.
    input_dir = pathlib.Path(doc.get("input_dir_absolute") or doc["input_dir"])
    # The ticker of a file is its stem without whitespace, upper-cased.
    path = next(p for p in input_dir.glob("*.csv") if "".join(p.stem.split()).upper() == ticker)
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f))
    header, body = rows[0], rows[1:]

    def number(cell: str) -> float:
        try:
            return float(cell)
        except ValueError:
            return math.nan

    columns = {name: np.array([number(r[i]) if i < len(r) else math.nan for r in body])
               for i, name in enumerate(header) if i > 0}
    stats = next(s for s in doc["ticker_stats"] if s["ticker"] == ticker)
    if stats.get("was_sorted"):
        print(f"note: {path.name} was not in time order; its rows are shown in file order",
              file=sys.stderr)
    return columns


def draw(manifest_path: pathlib.Path, window: int, out: pathlib.Path) -> pathlib.Path:
    plt = import_pyplot()
    # The manifest document says which columns and scalers the tensors hold.
    doc = json.loads(manifest_path.read_text(encoding="utf-8"))
    dataset = quarnel.get_dataset(manifest_path, seed=0)
    if not 0 <= window < dataset.n_windows():
        sys.exit(f"--window must be below {dataset.n_windows()}")
    meta = dataset.meta[window]
    features = list(doc["feature_columns"])
    raw = csv_columns(doc, manifest_path, meta.ticker)
    rows = np.arange(meta.start_row, meta.end_row + 1)

    fig, (inputs, targets, back) = plt.subplots(3, 1, figsize=(9, 10), constrained_layout=True)
    fig.suptitle(f"{meta.ticker}, window {window}: rows {meta.start_row}..{meta.end_row}")

    for j, name in enumerate(features):
        inputs.plot(rows, dataset.X[window, :, j], label=name)
    inputs.set_title(f"scaled inputs X[{window}] ({doc['scaler']} scalers)")
    inputs.set_xlabel("row")
    inputs.legend(loc="best", fontsize="small")

    target = doc.get("target_column")
    if target is not None and meta.target_start is not None and meta.target_end is not None:
        around = np.arange(meta.start_row, meta.target_end)
        targets.plot(around, raw[target][around], color="0.6", label=f"{target} in the CSV file")
        target_rows = np.arange(meta.target_start, meta.target_end)
        targets.plot(target_rows, dataset.Y[window, :, 0], "o-", label=f"Y[{window}] (raw)")
        targets.axvline(meta.end_row + 0.5, color="0.3", linestyle=":", linewidth=1)
        targets.set_title(f"raw targets: {target}, rows {meta.target_start}.."
                          f"{meta.target_end - 1}")
        targets.set_xlabel("row")
        targets.legend(loc="best", fontsize="small")
    else:
        targets.set_title("no target column in this dataset")
        targets.axis("off")

    # The last input row, unscaled with the fitted scaler of each feature, beside the CSV values.
    last = meta.end_row
    unscaled = [quarnel.get_feature_scaler(manifest_path, meta.ticker, name)
                .inverse_transform(float(dataset.X[window, -1, j]))
                for j, name in enumerate(features)]
    in_file = [float(raw[name][last]) for name in features]
    x = np.arange(len(features))
    for offset, values, label in ((-0.2, unscaled, f"X[{window}, -1] unscaled"),
                                   (0.2, in_file, f"CSV row {last}")):
        bars = back.bar(x + offset, values, width=0.4, label=label)
        back.bar_label(bars, fmt="%.4f", fontsize="x-small")
    back.set_xticks(x, features)
    back.set_title("the last input row, unscaled, beside the CSV file")
    back.legend(loc="best", fontsize="small")

    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return out


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", type=pathlib.Path, help="manifest.json of a built dataset")
    parser.add_argument("--window", type=int, default=0, help="which window (default 0)")
    parser.add_argument("--out", type=pathlib.Path, default=DEFAULT_OUT,
                        help=f"the PNG file to write (default {DEFAULT_OUT})")
    args = parser.parse_args(argv)
    import_pyplot()
    if args.manifest is not None:
        written = draw(args.manifest, args.window, args.out)
    else:
        from make_sample_data import make_sample_data

        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            make_sample_data(root / "csv", tickers=2, rows=200, seed=1)
            config = quarnel.create_config(root / "csv", root / "out",
                                           ["open", "high", "low", "close"], 32, 8,
                                           target_column="close", scaler_kind=quarnel.Robust)
            quarnel.build_dataset(config, verbose=False)
            written = draw(root / "out" / "manifest.json", args.window, args.out)
    print(written.resolve())


if __name__ == "__main__":
    main()
