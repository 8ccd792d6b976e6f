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
) -> DatasetConfig:
    """Create a dataset configuration with validation"""

class Status:
    ok: bool
    message: str
    def __init__(self) -> None: ...

# scaling records

# build records and build_dataset

# loading records and functions
