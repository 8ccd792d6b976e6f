"""What `make demo` runs: generate a small sample, build a dataset, load it back, invert a value."""

import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import quarnel  # noqa: E402
from make_sample_data import make_sample_data  # noqa: E402


def main() -> None:
    print(quarnel.__doc__)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        make_sample_data(root / "csv", tickers=3, rows=250, seed=1)
        config = quarnel.create_config(root / "csv", root / "out", ["open", "close"], 32, 4,
                                       target_column="close", scaler_kind=quarnel.Robust)
        # The build prints its progress and summary on the process's standard output.
        sys.stdout.flush()
        manifest = quarnel.build_dataset(config)

        print(f"\nmanifest: version {manifest.version}, built {manifest.build_timestamp}")
        print(f"  windows of {manifest.seq_length} rows, horizon {manifest.future_horizon}, "
              f"features {manifest.feature_columns}, target {manifest.target_column}, "
              f"scaler {manifest.scaler_kind.name}")
        print(f"  {manifest.total_tickers} tickers, {manifest.total_input_rows} rows, "
              f"{manifest.total_windows} windows")
        for stats in manifest.ticker_stats:
            close = next(f for f in stats.feature_scalers if f.feature == "close")
            print(f"  {stats.ticker}: {stats.input_rows} rows, {stats.windows_created} windows, "
                  f"{len(stats.feature_scalers)} scalers (close: median "
                  f"{close.params.stats.median:.4f}, iqr {close.params.stats.iqr:.4f})")
        written = sorted(p.name for p in (root / "out").iterdir())
        print(f"  files: {', '.join(written)}")

        dataset = quarnel.get_dataset(root / "out" / "manifest.json", seed=0)
        print(f"\nloaded: X {dataset.X.shape} {dataset.X.dtype}, Y {dataset.Y.shape}")
        first = dataset.meta[0]
        scaler = quarnel.get_feature_scaler(manifest, first.ticker, "close")
        scaled = float(dataset.X[0, -1, 1])
        print(f"  {first.ticker} row {first.end_row} close: scaled {scaled:.4f} -> "
              f"{quarnel.inverse_transform_value(scaler, scaled):.4f}; "
              f"targets are rows {first.target_start}..{first.target_end - 1}: "
              f"{[round(float(v), 2) for v in dataset.Y[0, :, 0]]}")

        # A split by time: scalers fitted before the cut, windows on either side share no row.
        cut = "2000-07-01"
        config = quarnel.create_config(root / "csv", root / "split", ["open", "close"], 32, 4,
                                       target_column="close", scaler_kind=quarnel.Robust,
                                       fit_end=cut)
        quarnel.build_dataset(config, verbose=False)
        train = quarnel.get_dataset(root / "split" / "manifest.json", time_range=(None, cut))
        test = quarnel.get_dataset(root / "split" / "manifest.json", time_range=(cut, None))
        print(f"\ntime split at {cut}: train {train.X.shape[0]} windows, "
              f"test {test.X.shape[0]} windows")


if __name__ == "__main__":
    main()
