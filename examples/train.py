"""Trains a small LSTM forecaster on CPU with quarnel.torch, stops midway, resumes in a new
process from its checkpoint, and reports test MAE in price units against persistence.

    python examples/train.py [--out DIR] [--quick]

1. Makes the demo data (examples/make_sample_data.py) with a known-ahead column, `expiry` (1 on
   each month's third Friday, an options expiry date everyone knows in advance), and a static
   table (sector, listing size), and builds a dataset whose scalers are fitted before the test
   period (fit_end): inputs open, high, low, close, volume, expiry and two calendar features,
   targets the next 5 closes, scaled.
2. Trains in a child process over WindowIterable and a DataLoader with 2 workers, and stops
   after half the steps, leaving a checkpoint: model, optimiser and the loader's state.
3. Resumes in a new child process from that checkpoint: the loader continues with exactly the
   batches that would have come next.
4. Reports test MAE (time_range after the cut) in price units, through the dataset's inverse,
   against persistence (the last close repeated), and forecasts each ticker's next 5 closes from
   the prediction set.

The model embeds the ticker code and the static categories, reads the scaled inputs with an
LSTM, and decodes each target step from the LSTM state and that step's known-ahead inputs
(x_future: the expiry flag and the calendar features of the target rows).
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import quarnel  # noqa: E402
from make_sample_data import make_sample_data  # noqa: E402

FEATURES = ["open", "high", "low", "close", "volume"]
SEQ, HORIZON = 32, 5
CUT = "2005-01-01"  # scalers are fitted before it; training windows end before it, test after
SEED = 0
CLOSE = FEATURES.index("close")
SECTORS = ["Energy", "Health", "Tech", "Utilities"]


def third_fridays(days: np.ndarray) -> np.ndarray:
    """1.0 on each month's third Friday, else 0.0."""
    day = days.astype("datetime64[D]")
    month_start = day.astype("datetime64[M]").astype("datetime64[D]")
    first_friday = np.busday_offset(month_start, 0, roll="forward", weekmask="Fri")
    return (day == first_friday + np.timedelta64(14, "D")).astype(np.float64)


def make_data(root: pathlib.Path, tickers: int, rows: int) -> pathlib.Path:
    """The demo CSV files with an `expiry` column, a static table and the dataset built."""
    csv = root / "csv"
    paths = make_sample_data(csv, tickers=tickers, rows=rows, seed=SEED)
    for path in paths:
        lines = path.read_text().splitlines()
        days = np.array([line[:10] for line in lines[1:]], dtype="datetime64[D]")
        flags = third_fridays(days)
        path.write_text("\n".join([lines[0] + ",expiry"] + [
            f"{line},{int(flag)}" for line, flag in zip(lines[1:], flags)]) + "\n")
    rng = np.random.default_rng(SEED)
    static = {p.stem: {"sector": SECTORS[int(rng.integers(len(SECTORS)))],
                       "listing_size": round(float(rng.lognormal(0.0, 1.0)), 3)} for p in paths}
    config = quarnel.create_config(csv, root / "dataset", FEATURES, SEQ, HORIZON,
                                   target_column="close", scale_targets=True,
                                   known_columns=["expiry"],
                                   calendar=["day_of_week", "month_of_year"],
                                   fit_end=CUT, store_rows=True, missing="ffill")
    quarnel.build_dataset(config, verbose=False, static=static)
    return root / "dataset" / "manifest.json"


def make_model(wd: quarnel.WindowDataset):  # type: ignore[no-untyped-def]
    import torch
    from torch import nn

    static = wd.static
    assert static is not None
    n_categories = [len(static.vocabularies[c]) + 1 for c in static.categorical_columns]
    n_real = len(static.real_columns)
    n_future = wd[0][2].shape[1]

    class Forecaster(nn.Module):
        def __init__(self, hidden: int = 48) -> None:
            super().__init__()
            self.ticker = nn.Embedding(len(wd.tickers), 8)
            self.categories = nn.ModuleList(nn.Embedding(n, 4) for n in n_categories)
            context = 8 + 4 * len(n_categories) + n_real
            self.encoder = nn.LSTM(wd.n_features() + context, hidden, batch_first=True)
            self.decoder = nn.Sequential(nn.Linear(hidden + n_future + context, hidden),
                                         nn.ReLU(), nn.Linear(hidden, 1))

        def forward(self, batch: dict) -> torch.Tensor:  # type: ignore[type-arg]
            s = batch["static"]
            context = torch.cat([self.ticker(batch["ticker"]), s["real"]] +
                                [e(s["codes"][:, i]) for i, e in enumerate(self.categories)], 1)
            # A missing value (an empty CSV cell) reads 0, the scaled mean.
            x = torch.nan_to_num(batch["x"])
            steps = context[:, None, :].expand(-1, x.shape[1], -1)
            _, (h, _) = self.encoder(torch.cat([x, steps], 2))
            # The known-ahead inputs of the target rows; a forecast beyond the data has none of
            # them yet (NaN), and reads 0 there.
            future = torch.nan_to_num(batch["x_future"])
            ahead = torch.cat([h[-1][:, None, :].expand(-1, future.shape[1], -1), future,
                               context[:, None, :].expand(-1, future.shape[1], -1)], 2)
            # Each step's close as a change from the last input close (both scaled by the close
            # scaler, scale_targets=True), so the untrained model starts at persistence.
            last_close = x[:, -1:, CLOSE, None]
            return last_close + self.decoder(ahead)  # (n, horizon, 1): scaled closes

    return Forecaster()


def train(manifest: pathlib.Path, checkpoint: pathlib.Path, epochs: int,
          stop_at: int | None) -> None:
    """Trains from the checkpoint when there is one; with stop_at, saves one after that many
    steps in all and returns, as a job stopped by its scheduler would."""
    import torch
    from torch.utils.data import DataLoader

    from quarnel.torch import WindowIterable

    torch.manual_seed(SEED)
    torch.set_num_threads(1)
    wd = quarnel.open_dataset(manifest, seed=SEED, time_range=(None, CUT))
    data = WindowIterable(wd, 256, seed=SEED)
    loader = DataLoader(data, batch_size=None, num_workers=2)
    model = make_model(wd)
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    step, first_epoch = 0, 0
    resumed = checkpoint.exists()
    if resumed:
        saved = torch.load(checkpoint)
        model.load_state_dict(saved["model"])
        optimiser.load_state_dict(saved["optimiser"])
        data.load_state_dict(saved["data"])
        step, first_epoch = saved["step"], saved["data"]["epoch"]
        print(f"resumed at step {step} (epoch {first_epoch}, window "
              f"{saved['data']['batches']['position']} of {len(wd)}) in process "
              f"{__import__('os').getpid()}")
    for epoch in range(first_epoch, epochs):
        data.set_epoch(epoch)
        total, count, started = 0.0, 0, time.perf_counter()
        for taken, batch in enumerate(loader, 1):
            # Targets that are missing, and windows repeated to even out ranks, teach nothing.
            y = batch["y"]
            keep = torch.isfinite(y) & ~batch["padded"][:, None, None]
            loss = (model(batch) - torch.nan_to_num(y)).abs()[keep].mean()
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            step += 1
            total, count = total + loss.item() * len(y), count + len(y)
            if step == stop_at:
                torch.save({"model": model.state_dict(), "optimiser": optimiser.state_dict(),
                            "data": data.state_dict(batches=taken), "step": step}, checkpoint)
                print(f"stopped at step {step} (epoch {epoch}, {taken} of {len(loader)} "
                      f"batches): checkpoint {checkpoint.name}")
                return
        since = " since the resume" if resumed and epoch == first_epoch else ""
        print(f"epoch {epoch}: {count} windows{since}, train MAE {total / count:.4f} (scaled), "
              f"{time.perf_counter() - started:.1f} s")
    torch.save({"model": model.state_dict(), "optimiser": optimiser.state_dict(),
                "data": data.state_dict(), "step": step}, checkpoint)


def evaluate(manifest: pathlib.Path, checkpoint: pathlib.Path) -> None:
    import torch
    from torch.utils.data import DataLoader

    from quarnel.torch import WindowIterable

    test = quarnel.open_dataset(manifest, seed=SEED, time_range=(CUT, None))
    model = make_model(test)
    model.load_state_dict(torch.load(checkpoint)["model"])
    model.eval()
    close = CLOSE
    errors, persistence = [], []
    with torch.no_grad():
        for batch in DataLoader(WindowIterable(test, 1024, shuffle=False), batch_size=None):
            index = batch["index"].numpy()
            price = test.inverse_targets(model(batch).numpy(), index)
            truth = test.inverse_targets(batch["y"].numpy(), index)
            last = test.inverse_features(batch["x"][:, -1:, :].numpy(), index)[:, :, close]
            known = np.isfinite(truth) & np.isfinite(last[:, :, None])
            errors.append(np.abs(price - truth)[known])
            persistence.append(np.abs(last[:, :, None] - truth)[known])
    mae, base = float(np.mean(np.concatenate(errors))), float(np.mean(np.concatenate(persistence)))
    print(f"test ({len(test)} windows after {CUT}): MAE {mae:.3f} in price units, persistence "
          f"{base:.3f} ({mae / base:.2f}x)")

    newest = quarnel.get_prediction_windows(manifest)
    assert newest.static is not None
    batch = {"x": torch.from_numpy(newest.X), "x_future": torch.from_numpy(newest.X_future),
             "ticker": torch.from_numpy(newest.ticker.astype(np.int64)),
             "static": {"real": torch.from_numpy(newest.static.real),
                        "codes": torch.from_numpy(newest.static.codes.astype(np.int64))}}
    with torch.no_grad():
        scaled = model(batch).numpy()
    # The prediction set's windows are no windows of the dataset: invert with each ticker's own
    # scaler by hand.
    print(f"forecast of the next {HORIZON} closes from each ticker's newest window:")
    for row, code in enumerate(newest.ticker[:4]):
        ticker = newest.tickers[int(code)]
        scaler = quarnel.get_feature_scaler(manifest, ticker, "close")
        raw = scaler.inverse_transform(scaled[row, :, 0].astype(np.float64))
        last = scaler.inverse_transform(float(newest.X[row, -1, close]))
        print(f"  {ticker} after {str(newest.last_time[row])[:10]} (close {last:.2f}): "
              + " ".join(f"{v:.2f}" for v in raw))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("demo_output/train"))
    parser.add_argument("--quick", action="store_true", help="fewer tickers and one epoch")
    parser.add_argument("--train", type=pathlib.Path, help=argparse.SUPPRESS)
    parser.add_argument("--epochs", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--stop-at", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    checkpoint = args.out / "checkpoint.pt"
    if args.train is not None:
        train(args.train, checkpoint, args.epochs, args.stop_at)
        return 0

    started = time.perf_counter()
    tickers, rows, epochs = (8, 1800, 1) if args.quick else (24, 2200, 3)
    args.out.mkdir(parents=True, exist_ok=True)
    checkpoint.unlink(missing_ok=True)
    manifest = make_data(args.out, tickers, rows)
    wd = quarnel.open_dataset(manifest, seed=SEED, time_range=(None, CUT))
    steps = epochs * -(-len(wd) // 256)
    print(f"dataset: {tickers} tickers x {rows} days, {len(wd)} training windows before {CUT}, "
          f"x {wd[0][0].shape}, x_future {wd[0][2].shape}, {steps} steps of 256 in {epochs} "
          f"epoch(s)")
    child = [sys.executable, __file__, "--out", str(args.out), "--train", str(manifest),
             "--epochs", str(epochs)]
    subprocess.run(child + ["--stop-at", str(steps // 2)], check=True)
    subprocess.run(child, check=True)
    evaluate(manifest, checkpoint)
    print(f"done in {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
