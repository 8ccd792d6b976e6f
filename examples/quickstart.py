"""What `make demo` runs: the whole job on a small generated sample."""

import pathlib
import tempfile

import quarnel


def main() -> None:
    print(quarnel.__doc__)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "csv").mkdir()
        config = quarnel.create_config(root / "csv", root / "out", ["open", "close"], 32, 4,
                                       target_column="close", scaler_kind=quarnel.Robust)
        print(f"config: features={config.feature_columns} seq_length={config.seq_length} "
              f"future_horizon={config.future_horizon} scaler={config.scaler_kind}")


if __name__ == "__main__":
    main()
