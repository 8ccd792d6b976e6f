"""Python bindings for the Quarnel dataset preparation library"""

import datetime
import os
import pathlib
from collections.abc import Mapping
from typing import (Any, Callable, ClassVar, Literal, Optional, Protocol, TypeAlias, TypedDict,
                    TypeVar, overload)

import numpy
from numpy.typing import ArrayLike, NDArray

# Array forms of the scalers keep the dtype of their input.
_Float = TypeVar("_Float", numpy.float32, numpy.float64)

# A point in time: a datetime (naive counts as UTC), a date (midnight UTC), a numpy.datetime64 of
# any unit, a pandas Timestamp (a datetime subclass), integer nanoseconds since the epoch, or
# text: a date or date-time as the CSV reader takes it, or YYYY or YYYY-MM.
TimeLike: TypeAlias = (
    datetime.datetime | datetime.date | numpy.datetime64 | int | numpy.integer[Any] | str
)

# A table that hands its rows over through the Arrow C stream interface: a pyarrow Table or
# RecordBatchReader, a polars or pandas DataFrame, and many more.
class _ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

# A length of time: a datetime.timedelta (a pandas Timedelta is one), a numpy.timedelta64 of any
# unit, integer nanoseconds, or text: a positive number and a unit among ns, us, ms, s, min, h,
# D, W ("4D", "90min", "1.5h", "500ms").
DurationLike: TypeAlias = datetime.timedelta | numpy.timedelta64 | int | numpy.integer[Any] | str

# The forms of the arguments the loads share (their path and manifest overloads alike): a path,
# a progress callable progress(done, total), a list of tickers, a time range (start, end), either
# side None for open, and a static table (a CSV path, a dict {ticker: {column: value}} or a table).
_PathLike: TypeAlias = os.PathLike[str] | os.PathLike[bytes] | str | bytes
_Progress: TypeAlias = Callable[[int, int], object]
_Tickers: TypeAlias = list[str] | tuple[str, ...]
_TimeRange: TypeAlias = tuple[Optional[TimeLike], Optional[TimeLike]]
_StaticTableLike: TypeAlias = (
    _ArrowStreamExportable | Mapping[str, Mapping[str, float | int | str | None]] | os.PathLike[str] | str
)

# The package version, as `quarnel --version` prints it.
__version__: str

# What the library raises when a call fails: one class per kind of failure, each a subclass of
# Error and so of RuntimeError.
class Error(RuntimeError): ...
class ConfigError(Error, ValueError): ...
class DatasetNotFoundError(Error, FileNotFoundError): ...
class InputFormatError(Error): ...
class DatasetIntegrityError(Error): ...
class BusyError(Error): ...
class RunInterruptedError(Error): ...
class StorageError(Error, OSError): ...

# Every record class below compares field by field (a NaN equals a NaN), is therefore
# unhashable, has a short repr and pickles (pickle, copy, deepcopy) through a dict of its fields.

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
    date_format: Optional[str]
    date_column: Optional[str]
    store_rows: bool
    window_stride: int
    max_gap: Optional[int]
    column_scaler_kinds: list[tuple[str, ScalerKind]]
    target_columns: list[str]
    scale_targets: bool
    known_columns: list[str]
    calendar: list[str]
    utc_offset_minutes: int
    missing: str
    duplicates: str
    def __init__(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

def create_config(
    input_dir: _PathLike | None,
    output_dir: _PathLike,
    feature_columns: list[str],
    seq_length: int,
    future_horizon: int,
    target_column: Optional[str] = None,
    time_mode: TimeMode = TimeMode.UTC_NS,
    row_major: bool = False,
    scaler_kind: ScalerKind | Mapping[str, ScalerKind] = ScalerKind.Standard,
    target_alignment: TargetAlignment = TargetAlignment.AfterWindow,
    fit_end: Optional[TimeLike] = None,
    date_format: Optional[str] = None,
    date_column: Optional[str] = None,
    store_rows: bool = False,
    window_stride: int = 1,
    max_gap: Optional[DurationLike] = None,
    target_columns: Optional[list[str]] = None,
    scale_targets: bool = False,
    known_columns: Optional[list[str]] = None,
    calendar: Optional[list[str]] = None,
    utc_offset_minutes: int = 0,
    missing: str = "keep",
    duplicates: str = "keep",
) -> DatasetConfig:
    """Create a dataset configuration with validation"""

class Status:
    ok: bool
    message: str
    def __init__(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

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
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

class ScalerParams:
    kind: ScalerKind
    stats: ColumnStats
    clip_lo: Optional[float]
    clip_hi: Optional[float]
    def __init__(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

class FittedScaler:
    def __init__(self) -> None: ...
    # The array forms take float32 or float64 arrays of any shape and strides and return a new
    # array of the same shape and dtype; each element is the scalar form's result (float32
    # computed in double and rounded once). A 0-d array gives a 0-d array.
    @overload
    def transform(self, value: float) -> float: ...
    @overload
    def transform(self, value: NDArray[_Float]) -> NDArray[_Float]: ...
    @overload
    def inverse_transform(self, value: float) -> float: ...
    @overload
    def inverse_transform(self, value: NDArray[_Float]) -> NDArray[_Float]: ...
    @property
    def params(self) -> ScalerParams: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

class FeatureScalerParams:
    feature: str
    params: ScalerParams
    def __init__(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

@overload
def inverse_transform_value(scaler: FittedScaler, value: float) -> float:
    """Invert a scaled value using the fitted scaler"""

@overload
def inverse_transform_value(scaler: FittedScaler, value: NDArray[_Float]) -> NDArray[_Float]:
    """Invert every scaled value of a float32 or float64 array using the fitted scaler; a new array of the same shape and dtype"""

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
    csv_size: Optional[int]
    """Size in bytes of the CSV file the build read; None in older manifests."""
    csv_mtime_ns: Optional[int]
    """Modification time (ns) of that file; None in older manifests."""
    csv_checksum: Optional[int]
    """Checksum (XXH3) of every byte of that file as stored; None in older manifests."""
    first_time: Optional[int]
    """Timestamp (ns, UTC) of the ticker's first row in time order; None without rows."""
    last_time: Optional[int]
    """Timestamp (ns, UTC) of the ticker's last row in time order; None without rows."""
    unparseable_cells: dict[str, int]
    """Per column: cells that were neither empty, a missing-value token nor a number."""
    first_unparseable: dict[str, str]
    """Per column: the text of the first such cell."""
    window_checksum: Optional[int]
    """Checksum of the ticker's window file as built; None in older manifests."""
    rows_file_size: Optional[int]
    """Size in bytes of the ticker's row store rows file as built; None without a store."""
    rows_file_mtime_ns: Optional[int]
    """Modification time (ns) of that file; None without a store."""
    times_file_size: Optional[int]
    """Size in bytes of the ticker's row store times file as built; None without a store."""
    times_file_mtime_ns: Optional[int]
    """Modification time (ns) of that file; None without a store."""
    rows_file_blocks: list[int]
    """Checksum (XXH3) of each 1 MiB block of the rows file as built; empty without a store."""
    times_file_blocks: list[int]
    """Checksum (XXH3) of each 1 MiB block of the times file as built; empty without a store."""
    windows_dropped_for_gaps: Optional[int]
    missing_values: dict[str, int]
    rows_dropped_for_missing: Optional[int]
    rows_dropped_for_duplicates: Optional[int]
    windows_dropped_for_missing: Optional[int]
    """Windows left out because they span a gap longer than max_gap; None without max_gap."""
    static_values: dict[str, str]
    """The ticker's static attributes by column as text (numbers in shortest form); empty without a static table."""
    def __init__(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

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
    date_format: Optional[str]
    date_column: Optional[str]
    skipped_tickers: list[tuple[str, str]]
    source: Optional[str]
    store_rows: bool
    store_columns: list[str]
    window_stride: int
    max_gap: Optional[int]
    column_scaler_kinds: dict[str, ScalerKind]
    target_columns: list[str]
    scale_targets: bool
    known_columns: list[str]
    calendar: list[str]
    utc_offset_minutes: int
    static_real_columns: list[str]
    static_real_mean: list[float]
    static_real_std: list[float]
    static_categorical_columns: list[str]
    static_vocabularies: dict[str, list[str]]
    missing: str
    duplicates: str
    shard_id: str
    def __init__(self) -> None: ...
    def build_ticker_index(self) -> None: ...
    def find_stats(self, name: str) -> Optional[TickerStats]: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

def build_dataset(
    config: DatasetConfig,
    thread_count: int = 0,
    verbose: bool = True,
    progress: Optional[_Progress] = None,
    tickers: Optional[_Tickers] = None,
    write_manifest: bool = True,
    on_error: Literal["fail", "skip"] = "fail",
    source: Optional[_ArrowStreamExportable | Mapping[str, _ArrowStreamExportable | os.PathLike[str] | str] | os.PathLike[str] | str] = None,
    ticker_column: Optional[str] = None,
    static: Optional[_StaticTableLike] = None,
    static_default: Optional[Mapping[str, float | int | str | None]] = None,
    static_ticker_column: str = "ticker",
) -> ManifestContent:
    """Run the dataset build pipeline and return the manifest; progress(done, total) is called with the tickers processed, at most every 100 ms and once at the end. With tickers, only those are built (a shard: shards of one dataset can run at the same time); with write_manifest=False manifest.json is left alone, the files wait under names of their own (with the manifest's shard_id) until merge_manifests moves them into place, and the manifest returned describes the tickers built. on_error='skip' leaves out a ticker that fails instead of failing the build; the manifest lists it in skipped_tickers with its reason. With source, the rows come from tables instead of the CSV files of config.input_dir (which may then be None): an object with __arrow_c_stream__ (a pyarrow Table or RecordBatchReader, a polars or pandas DataFrame) whose ticker_column names each row's ticker; a mapping of ticker to such tables; the path of a Parquet file (with ticker_column) or of a directory of per-ticker Parquet files (ticker = file stem), read by pyarrow, else polars. The date column is config.date_column or 'Date' (timestamps, dates, integer epochs or text); every other column is a value column of an integer or floating type, nulls read as NaN. Tickers are built in name order and the manifest's source is 'table'. With static, per-ticker attributes recorded in the manifest and loaded as Dataset.static: the path of a CSV file, a dict {ticker: {column: value}} or an object with __arrow_c_stream__, one row per ticker, its ticker column named static_ticker_column; numeric columns are standard-scaled and text columns become codes, both fitted on every row of the table. A built ticker without a row fails the build unless static_default {column: value} gives its values"""

def merge_manifests(
    shards: list[ManifestContent] | tuple[ManifestContent, ...],
    output_dir: Optional[_PathLike] = None,
) -> ManifestContent:
    """Combine the manifests of shard builds of one configuration (build_dataset with tickers and write_manifest=False) into the manifest of the whole dataset, tickers in the order a build of all of them lists them, and move the shards' staged files and it, as manifest.json, into place in one commit (manifest.json into output_dir; default: the shards' output directory)"""

# loading records and functions

class WindowMeta:
    ticker: str
    start_row: int
    end_row: int
    target_start: Optional[int]
    target_end: Optional[int]
    def __init__(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

class _MetaArrays(TypedDict):
    """What Dataset.meta_arrays() returns (a plain dict at run time)."""

    ticker: NDArray[numpy.int32]
    tickers: list[str]
    start_row: NDArray[numpy.int64]
    end_row: NDArray[numpy.int64]
    target_start: NDArray[numpy.int64]
    target_end: NDArray[numpy.int64]
    start_time: NDArray[numpy.datetime64]
    end_time: NDArray[numpy.datetime64]
    target_start_time: NDArray[numpy.datetime64]
    target_end_time: NDArray[numpy.datetime64]

class Static:
    """Static covariates of some windows, one row per window: real, float32 (n, len(real_columns)), the numeric attributes scaled by the standard scaler fitted on the static table (a missing value is 0.0, the mean); codes, int32 (n, len(categorical_columns)), the text attributes as codes into their vocabularies (code k + 1 is vocabularies[column][k]; 0 is a category the build's table lacked, or a missing value)"""
    # Pickles (pickle, copy) through a tuple of its arrays and names.
    @property
    def real(self) -> NDArray[numpy.float32]: ...
    @property
    def codes(self) -> NDArray[numpy.int32]: ...
    @property
    def real_columns(self) -> list[str]: ...
    @property
    def categorical_columns(self) -> list[str]: ...
    @property
    def vocabularies(self) -> dict[str, list[str]]: ...
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

class Dataset:
    @property
    def X(self) -> NDArray[numpy.float32]: ...
    @property
    def Y(self) -> NDArray[numpy.float32]: ...
    @property
    def X_future(self) -> NDArray[numpy.float32]:
        """The known-ahead values (known columns, then the calendar pairs) of each window's target rows, (windows, horizon, n_known), when the targets lie after the window; else (0, 0, 0), as Y is without a target"""
    # Read once and kept until assigned; the elements are references into the dataset.
    meta: list[WindowMeta]
    @property
    def tickers(self) -> list[str]:
        """The ticker code table: every ticker name of the dataset's manifest in sorted order, whichever tickers this load holds; a ticker's code (meta_arrays()['ticker']) is its position here"""
    @property
    def static(self) -> Optional[Static]:
        """The static covariates of each window's ticker (a Static, one row per window in X order), or None when the dataset has none"""
    def __init__(self) -> None: ...
    def meta_arrays(self) -> _MetaArrays:
        """The window metadata as NumPy arrays, one entry per window in X order: 'ticker' (int32 codes into 'tickers', the dataset's ticker code table as Dataset.tickers), 'start_row', 'end_row' (inclusive), 'target_start' and 'target_end' (exclusive; int64, -1 where the window has no target), and as datetime64[ns] the times of rows start_row ('start_time'), end_row ('end_time'), target_start ('target_start_time') and target_end - 1 ('target_end_time'; NaT where the window has no target). Rows count in the ticker's time order"""
    def __len__(self) -> int: ...
    def n_windows(self) -> int: ...
    def seq_length(self) -> int: ...
    def n_features(self) -> int: ...
    def n_target_features(self) -> int: ...
    def horizon(self) -> int: ...
    def aligned_by_window_and_time(self) -> bool: ...
    def inverse_targets(
        self, pred: ArrayLike, index: Optional[ArrayLike] = None
    ) -> NDArray[numpy.float64]:
        """Maps an array shaped like Y, (windows, steps, targets), or like a batch's Y back to raw units by each window's own ticker's target scalers; index gives the window of each row (None: row k is window k). A float64 copy; targets the dataset holds raw come back unchanged"""
    def inverse_features(
        self, pred: ArrayLike, index: Optional[ArrayLike] = None
    ) -> NDArray[numpy.float64]:
        """Maps an array shaped like X, (windows, steps, features), back to raw units by each window's own ticker's feature scalers; index as for inverse_targets. A float64 copy"""
    def __repr__(self) -> str: ...

@overload
def get_dataset(
    manifest: ManifestContent,
    percentage: float = 1.0,
    thread_count: int = 0,
    *,
    seed: Optional[int] = None,
    time_range: Optional[_TimeRange] = None,
    progress: Optional[_Progress] = None,
    tickers: Optional[_Tickers] = None,
    shuffle: bool = True,
    static: Optional[_StaticTableLike] = None,
    static_ticker_column: str = "ticker",
) -> Dataset:
    """Load dataset tensors from a manifest object, optionally specifying a percentage of data to load; with tickers, only the windows of those tickers. Tickers come in manifest order; within a ticker the windows are in drawn (random) order, or with shuffle=False in time order (by start row). With static, a static table (as build_dataset takes) whose rows replace the recorded attributes of their tickers, encoded with the build's scalers and vocabularies (a category the build did not see gets code 0)"""

@overload
def get_dataset(
    manifest_path: _PathLike,
    percentage: float = 1.0,
    thread_count: int = 0,
    *,
    seed: Optional[int] = None,
    time_range: Optional[_TimeRange] = None,
    progress: Optional[_Progress] = None,
    tickers: Optional[_Tickers] = None,
    shuffle: bool = True,
    static: Optional[_StaticTableLike] = None,
    static_ticker_column: str = "ticker",
) -> Dataset:
    """Load dataset tensors from a manifest file path, optionally specifying a percentage of data to load; with tickers, only the windows of those tickers. Tickers come in manifest order; within a ticker the windows are in drawn (random) order, or with shuffle=False in time order (by start row); static as for the manifest overload"""

@overload
def get_feature_scaler(manifest: ManifestContent, ticker: str, feature: str) -> FittedScaler:
    """Fetch a fitted scaler for a ticker/feature pair from an in-memory manifest"""

@overload
def get_feature_scaler(
    manifest_path: _PathLike, ticker: str, feature: str
) -> FittedScaler:
    """Fetch a fitted scaler for a ticker/feature pair by reading manifest.json"""

# windows on demand

class Batch:
    """Windows cut from a WindowDataset: X (n, seq_length, n_features) and Y (n, horizon, targets), or (0, 0, 0) without a target column, and X_future (n, horizon, n_known), the known-ahead values of the target rows, or (0, 0, 0) without them, float32 arrays that own their memory; index, the int64 window positions; ticker, the int32 code of each window's ticker in WindowDataset.tickers (the dataset's ticker code table); and padded, True for each window that repeats one of the epoch's first windows so that every rank gets as many as the others"""
    @property
    def X(self) -> NDArray[numpy.float32]: ...
    @property
    def Y(self) -> NDArray[numpy.float32]: ...
    @property
    def index(self) -> NDArray[numpy.int64]: ...
    @property
    def ticker(self) -> NDArray[numpy.int32]: ...
    @property
    def X_future(self) -> NDArray[numpy.float32]: ...
    @property
    def padded(self) -> NDArray[numpy.bool_]: ...
    @property
    def static(self) -> Optional[Static]:
        """The static covariates of each window's ticker (a Static, one row per window), or None when the dataset has none"""
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

class BatchIterator:
    """The batches of one epoch; the next one is prepared in the background while the current one is used"""
    def __iter__(self) -> BatchIterator: ...
    def __next__(self) -> Batch: ...
    def __len__(self) -> int: ...
    def state_dict(self, batches: Optional[int] = None) -> dict[str, Any]:
        """Where the epoch stands, as a small JSON-ready dict that batches(state=...) continues from: the dataset's fingerprint (which does not depend on where it lies), the load's seed, percentage, time range and order, the settings, and position, the windows of the epoch's order consumed by all ranks together. batches: how many of the rank's batches were consumed since this iterator's start (default: the ones this iterator handed out; required for a worker's iterator)"""

class WindowDataset:
    """The windows of a built dataset without materialising them: each ticker's scaled rows once, every window cut on demand with the values get_dataset would give"""
    # Pickles as the way to open it again (manifest, percentage, seed, time range, threads).
    # The extents as Dataset gives them, by the same methods; len() is n_windows().
    def __len__(self) -> int: ...
    def n_windows(self) -> int: ...
    def seq_length(self) -> int: ...
    def n_features(self) -> int: ...
    def n_target_features(self) -> int: ...
    def horizon(self) -> int: ...
    def aligned_by_window_and_time(self) -> bool: ...
    @property
    def tickers(self) -> list[str]:
        """The ticker code table: every ticker name of the dataset's manifest in sorted order, whichever tickers this load holds; a window's ticker code (Batch.ticker, meta_arrays()['ticker']) is its position here"""
    @property
    def static(self) -> Optional[Static]:
        """The static covariates of every window's ticker (a Static, one row per window), or None when the dataset has none"""
    @property
    def seed(self) -> int:
        """The seed the windows were drawn with (drawn from the system when none was given)"""
    @property
    def nbytes(self) -> int:
        """Bytes held by the ticker rows and the window index"""
    def __getitem__(self, i: int) -> tuple[NDArray[numpy.float32], ...]:
        """Window i as (x, y): x float32 (seq_length, n_features), y float32 (horizon, targets), or (0, 0) without a target column; a dataset with known or calendar inputs of the target rows gives (x, y, x_future), x_future float32 (horizon, n_future) as one window of Batch.X_future"""
    def meta_arrays(self) -> _MetaArrays:
        """The window metadata as NumPy arrays, as Dataset.meta_arrays() gives them: rows with end_row inclusive and target_end exclusive, and the datetime64[ns] times of rows start_row, end_row, target_start and target_end - 1 (NaT without a target)"""
    def take(self, indices: NDArray[numpy.integer[Any]] | list[int] | tuple[int, ...]) -> Batch:
        """The windows at `indices` (a one-dimensional integer array or sequence; negative positions count from the end) as a Batch"""
    def batches(
        self,
        batch_size: int,
        shuffle: bool = True,
        seed: Optional[int] = None,
        epoch: int = 0,
        drop_last: bool = False,
        shard: Optional[tuple[int, int]] = None,
        state: Optional[dict[str, Any]] = None,
        worker: Optional[tuple[int, int]] = None,
        permutation: Literal["keyed", "fisher-yates"] | None = None,
    ) -> BatchIterator:
        """The batches of one epoch. With shuffle the order is a permutation drawn from (seed, epoch), the same on every machine; without a seed a fresh one is drawn. Without shuffle the windows come in the dataset's own order, positions 0, 1, ...: for a dataset opened with shuffle=False, each ticker's windows in time order and the tickers in manifest order. The order is cut into global batches of batch_size x world_size windows; shard=(rank, world_size) takes positions rank, rank + world_size, ... of each, so the global order is the same for every world size, and every rank gets as many batches: without drop_last the last global batch is completed by repeating the epoch's first windows (fewer than world_size, marked in Batch.padded; one process never gets repeats), with drop_last it is left out unless whole. state, from BatchIterator.state_dict(), continues an epoch where it stood (any shard, which then sets the new rank and world size; the seed comes from the state). worker=(id, n_workers) takes batches id, id + n_workers, ... of the rank. permutation (default 'keyed', or the state's) is how the shuffle is drawn: 'keyed' computes each position on its own, so an epoch resumes anywhere in constant time and no order array is held; 'fisher-yates' is the order of earlier releases, whose resume replays the shuffle up to the position"""
    def inverse_targets(
        self, pred: ArrayLike, index: Optional[ArrayLike] = None
    ) -> NDArray[numpy.float64]:
        """Maps an array shaped like a batch's Y back to raw units by each window's own ticker's target scalers; index gives the window of each row, as Batch.index does (None: row k is window k). A float64 copy; targets the dataset holds raw come back unchanged"""
    def inverse_features(
        self, pred: ArrayLike, index: Optional[ArrayLike] = None
    ) -> NDArray[numpy.float64]:
        """Maps an array shaped like a batch's X back to raw units by each window's own ticker's feature scalers; index as for inverse_targets. A float64 copy"""
    def to_dataset(self) -> Dataset:
        """Every window materialised: the Dataset get_dataset returns for the same arguments"""
    def get_prediction_windows(
        self,
        as_of: Optional[TimeLike] = None,
        progress: Optional[_Progress] = None,
        static: Optional[_StaticTableLike] = None,
        static_ticker_column: str = "ticker",
    ) -> PredictionSet:
        """The prediction set (see quarnel.get_prediction_windows) of the tickers of the manifest this dataset was opened from, read from its files again; static as for quarnel.get_prediction_windows"""
    def __repr__(self) -> str: ...
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any]) -> None: ...

@overload
def open_dataset(
    manifest: ManifestContent,
    percentage: float = 1.0,
    thread_count: int = 0,
    *,
    seed: Optional[int] = None,
    time_range: Optional[_TimeRange] = None,
    tickers: Optional[_Tickers] = None,
    progress: Optional[_Progress] = None,
    shuffle: bool = True,
    static: Optional[_StaticTableLike] = None,
    static_ticker_column: str = "ticker",
) -> WindowDataset:
    """Open the windows of a dataset from a manifest object without materialising them; with tickers, only the windows of those tickers. The windows come in get_dataset's order for the same arguments (with shuffle=False each ticker's in time order). static replaces recorded static covariates as for get_dataset"""

@overload
def open_dataset(
    manifest_path: _PathLike,
    percentage: float = 1.0,
    thread_count: int = 0,
    *,
    seed: Optional[int] = None,
    time_range: Optional[_TimeRange] = None,
    tickers: Optional[_Tickers] = None,
    progress: Optional[_Progress] = None,
    shuffle: bool = True,
    static: Optional[_StaticTableLike] = None,
    static_ticker_column: str = "ticker",
) -> WindowDataset:
    """Open the windows of a dataset from a manifest file path without materialising them; with tickers, only the windows of those tickers. The windows come in get_dataset's order for the same arguments (with shuffle=False each ticker's in time order)"""

# the prediction set

class PredictionSet:
    """The newest window of every ticker, to forecast from: X float32 (windows, seq_length, n_features) scaled as get_dataset scales, bit for bit; ticker, int32 codes into tickers (the dataset's ticker code table: every ticker of its manifest in sorted order, as Dataset.tickers); last_time, the datetime64[ns] time of each window's last row; end_row, its int64 row (inclusive); short_tickers, the tickers with fewer than seq_length rows at or before as_of, mapped to the rows they have; X_future, with known columns or calendar features and targets after the window, their values in the future_horizon rows after each window (NaN for rows the data does not have yet), else (0, 0, 0); static, the static covariates of each window's ticker or None. Windows come in manifest order"""
    # Pickles (pickle, copy) through a tuple of its arrays.
    @property
    def X(self) -> NDArray[numpy.float32]: ...
    @property
    def ticker(self) -> NDArray[numpy.int32]: ...
    @property
    def tickers(self) -> list[str]: ...
    @property
    def last_time(self) -> NDArray[numpy.datetime64]: ...
    @property
    def end_row(self) -> NDArray[numpy.int64]: ...
    @property
    def short_tickers(self) -> dict[str, int]: ...
    @property
    def X_future(self) -> NDArray[numpy.float32]: ...
    @property
    def static(self) -> Optional[Static]:
        """The static covariates of each window's ticker (a Static, one row per window), or None when the dataset has none"""
    def __len__(self) -> int: ...
    def __repr__(self) -> str: ...
    def __getstate__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

@overload
def get_prediction_windows(
    manifest: ManifestContent,
    as_of: Optional[TimeLike] = None,
    thread_count: int = 0,
    tickers: Optional[_Tickers] = None,
    progress: Optional[_Progress] = None,
    static: Optional[_StaticTableLike] = None,
    static_ticker_column: str = "ticker",
) -> PredictionSet:
    """The prediction set: for every ticker (in manifest order; with tickers, only those) the seq_length rows that end on its last row at or before as_of (default: its last row), scaled with its fitted scalers exactly as get_dataset scales X. as_of takes a datetime (naive is UTC), a date, numpy.datetime64, pandas.Timestamp, text or integer nanoseconds. max_gap, window_stride and the target play no part. Tickers with too few rows are listed in short_tickers, not dropped silently; none with a window gives an empty X. static replaces the recorded static covariates of the tickers it has rows for, as for get_dataset"""

@overload
def get_prediction_windows(
    manifest_path: _PathLike,
    as_of: Optional[TimeLike] = None,
    thread_count: int = 0,
    tickers: Optional[_Tickers] = None,
    progress: Optional[_Progress] = None,
    static: Optional[_StaticTableLike] = None,
    static_ticker_column: str = "ticker",
) -> PredictionSet:
    """The prediction set: for every ticker (in manifest order; with tickers, only those) the seq_length rows that end on its last row at or before as_of (default: its last row), scaled with its fitted scalers exactly as get_dataset scales X. as_of takes a datetime (naive is UTC), a date, numpy.datetime64, pandas.Timestamp, text or integer nanoseconds. max_gap, window_stride and the target play no part. Tickers with too few rows are listed in short_tickers, not dropped silently; none with a window gives an empty X. static replaces the recorded static covariates of the tickers it has rows for, as for get_dataset"""
