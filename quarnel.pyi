"""Python bindings for the Quarnel dataset preparation library"""

import os
import pathlib
from typing import ClassVar, Optional, overload

import numpy

class TimeMode:
    UTC_NS: ClassVar[TimeMode]
    ORDINAL: ClassVar[TimeMode]
    __members__: ClassVar[dict[str, TimeMode]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class ScalerKind:
    # The member named None is reached with getattr(ScalerKind, "None").
    Standard: ClassVar[ScalerKind]
    ZeroStandard: ClassVar[ScalerKind]
    LogStandard: ClassVar[ScalerKind]
    MinMax: ClassVar[ScalerKind]
    Robust: ClassVar[ScalerKind]
    __members__: ClassVar[dict[str, ScalerKind]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class TargetAlignment:
    AfterWindow: ClassVar[TargetAlignment]
    WindowStart: ClassVar[TargetAlignment]
    __members__: ClassVar[dict[str, TargetAlignment]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

UTC_NS: TimeMode
ORDINAL: TimeMode
Standard: ScalerKind
ZeroStandard: ScalerKind
LogStandard: ScalerKind
MinMax: ScalerKind
Robust: ScalerKind

class DatasetConfig:
    input_dir: pathlib.Path
    output_dir: pathlib.Path
    feature_columns: list[str]
    target_column: Optional[str]
    seq_length: int
    future_horizon: int
    time_mode: TimeMode
    row_major: bool
    scaler_kind: ScalerKind
    target_alignment: TargetAlignment
    fit_end: Optional[int]
    def __init__(self) -> None: ...

def create_config(
    input_dir: os.PathLike | str | bytes,
    output_dir: os.PathLike | str | bytes,
    feature_columns: list[str],
    seq_length: int,
    future_horizon: int,
    target_column: Optional[str] = None,
    time_mode: TimeMode = TimeMode.UTC_NS,
    row_major: bool = False,
    scaler_kind: ScalerKind = ScalerKind.Standard,
    target_alignment: TargetAlignment = TargetAlignment.AfterWindow,
    fit_end: Optional[int | str] = None,
) -> DatasetConfig:
    """Create a dataset configuration with validation"""

class Status:
    ok: bool
    message: str
    def __init__(self) -> None: ...

# scaling records

class ColumnStats:
    mean: float
    std: float
    median: float
    iqr: float
    min: float
    max: float
    n_samples: int
    def __init__(self) -> None: ...

class ScalerParams:
    kind: ScalerKind
    stats: ColumnStats
    clip_lo: Optional[float]
    clip_hi: Optional[float]
    def __init__(self) -> None: ...

class FittedScaler:
    def __init__(self) -> None: ...
    def transform(self, value: float) -> float: ...
    def inverse_transform(self, value: float) -> float: ...
    @property
    def params(self) -> ScalerParams: ...

class FeatureScalerParams:
    feature: str
    params: ScalerParams
    def __init__(self) -> None: ...

def inverse_transform_value(scaler: FittedScaler, value: float) -> float:
    """Invert a scaled value using the fitted scaler"""

# build records and build_dataset

class TickerStats:
    ticker: str
    input_rows: int
    processed_rows: int
    windows_created: int
    was_sorted: bool
    scaler_kind: ScalerKind
    feature_scalers: list[FeatureScalerParams]
    duplicate_timestamps: int
    def __init__(self) -> None: ...

class ManifestContent:
    version: int
    seq_length: int
    future_horizon: int
    feature_columns: list[str]
    target_column: Optional[str]
    time_mode: TimeMode
    row_major: bool
    scaler_kind: ScalerKind
    total_tickers: int
    total_windows: int
    total_input_rows: int
    ticker_stats: list[TickerStats]
    ticker_index: dict[str, int]
    input_dir: pathlib.Path
    output_dir: pathlib.Path
    build_timestamp: str
    target_alignment: TargetAlignment
    fit_end: Optional[int]
    input_dir_absolute: pathlib.Path
    def __init__(self) -> None: ...
    def build_ticker_index(self) -> None: ...
    def find_stats(self, name: str) -> Optional[TickerStats]: ...

def build_dataset(
    config: DatasetConfig, thread_count: int = 0, verbose: bool = True
) -> ManifestContent:
    """Run the dataset build pipeline and return the manifest"""

# loading records and functions

class WindowMeta:
    ticker: str
    start_row: int
    end_row: int
    target_start: Optional[int]
    target_end: Optional[int]
    def __init__(self) -> None: ...

class Dataset:
    @property
    def X(self) -> numpy.ndarray: ...
    @property
    def Y(self) -> numpy.ndarray: ...
    meta: list[WindowMeta]
    def __init__(self) -> None: ...
    def n_windows(self) -> int: ...
    def seq_length(self) -> int: ...
    def n_features(self) -> int: ...
    def n_target_features(self) -> int: ...
    def aligned_by_window_and_time(self) -> bool: ...

@overload
def get_dataset(
    manifest: ManifestContent,
    percentage: float = 1.0,
    thread_count: int = 0,
    seed: Optional[int] = None,
    time_range: Optional[tuple[Optional[int | str], Optional[int | str]]] = None,
) -> Dataset:
    """Load dataset tensors from a manifest object, optionally specifying a percentage of data to load"""

@overload
def get_dataset(
    manifest_path: os.PathLike | str | bytes,
    percentage: float = 1.0,
    thread_count: int = 0,
    seed: Optional[int] = None,
    time_range: Optional[tuple[Optional[int | str], Optional[int | str]]] = None,
) -> Dataset:
    """Load dataset tensors from a manifest file path, optionally specifying a percentage of data to load"""

@overload
def get_feature_scaler(manifest: ManifestContent, ticker: str, feature: str) -> FittedScaler:
    """Fetch a fitted scaler for a ticker/feature pair from an in-memory manifest"""

@overload
def get_feature_scaler(
    manifest_path: os.PathLike | str | bytes, ticker: str, feature: str
) -> FittedScaler:
    """Fetch a fitted scaler for a ticker/feature pair by reading manifest.json"""
