"""What `make demo` runs: generate a small sample, build a dataset, load it back, invert a value,
then iterate an epoch of shuffled batches without materialising every window."""

import pathlib
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import quarnel  # noqa: E402
from make_sample_data import make_sample_data  # noqa: E402

# One epoch of batches of 256 in a fresh process, either cut on demand from open_dataset or
# fancy-indexed from get_dataset's X and Y; prints the growth of the peak resident size over the
# process's size before the load (ru_maxrss, so the measurement covers the whole epoch).
EPOCH = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import quarnel
    way, manifest = sys.argv[1], sys.argv[2]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    windows = 0
    if way == "open_dataset":
        for batch in quarnel.open_dataset(manifest, seed=0).batches(256, seed=0):
            windows += len(batch)
    else:
        ds = quarnel.get_dataset(manifest, seed=0)
        order = np.random.default_rng(0).permutation(ds.n_windows())
        for k in range(0, len(order), 256):
            x, y = ds.X[order[k:k + 256]], ds.Y[order[k:k + 256]]
            windows += len(x)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(windows, peak / 1024)
""")


def main() -> None:
    print(quarnel.__doc__)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        make_sample_data(root / "csv", tickers=3, rows=250, seed=1)
        # The sample files hold a few empty cells: missing="ffill" fills each from the row
        # before (the summary counts them), where the default would keep them as NaN.
        config = quarnel.create_config(root / "csv", root / "out", ["open", "close"], 32, 4,
                                       target_column="close", scaler_kind=quarnel.Robust,
                                       missing="ffill")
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
                                       fit_end=cut, missing="ffill")
        quarnel.build_dataset(config, verbose=False)
        train = quarnel.get_dataset(root / "split" / "manifest.json", time_range=(None, cut))
        test = quarnel.get_dataset(root / "split" / "manifest.json", time_range=(cut, None))
        print(f"\ntime split at {cut}: train {train.X.shape[0]} windows, "
              f"test {test.X.shape[0]} windows")

        # Windows on demand: each ticker's scaled rows are kept once and every batch is cut from
        # them, instead of X holding every row seq_length times.
        wd = quarnel.open_dataset(root / "out" / "manifest.json", seed=0)
        batches = wd.batches(64, seed=0, epoch=0)
        first = next(batches)
        print(f"\n{wd}: {len(batches)} batches of 64 per epoch, first X {first.X.shape}, "
              f"windows {first.index[:4].tolist()}...")

        make_sample_data(root / "more", tickers=40, rows=5000, seed=2)
        config = quarnel.create_config(root / "more", root / "more_out",
                                       ["open", "high", "low", "close", "volume"], 64, 1,
                                       target_column="close", missing="ffill")
        quarnel.build_dataset(config, verbose=False)
        print(f"one shuffled epoch of the 40 x 5,000-row dataset, batches of "
              f"256 (peak memory above the process before the load):")
        for way in ("open_dataset", "get_dataset"):
            out = subprocess.run([sys.executable, "-c", EPOCH, way,
                                  str(root / "more_out" / "manifest.json")],
                                 check=True, capture_output=True, text=True).stdout.split()
            print(f"  {way:<13} {int(out[0])} windows, peak +{float(out[1]):.1f} MB")


if __name__ == "__main__":
    main()
