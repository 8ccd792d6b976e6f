"""Each kind of failure raises its own quarnel exception class, which is still a RuntimeError."""

import fcntl
import os
import pathlib

import pytest

import quarnel


def write_csv(path: pathlib.Path, rows: int = 30, header: str = "Date,Open,Close") -> None:
    lines = [header] + [f"{1_600_000_000 + 86_400 * i},{i}.5,{i}.25" for i in range(rows)]
    path.write_text("\n".join(lines) + "\n")


def config_for(tmp_path: pathlib.Path, **overrides) -> quarnel.DatasetConfig:
    (tmp_path / "in").mkdir(exist_ok=True)
    arguments = dict(target_column="Close")
    arguments.update(overrides)
    return quarnel.create_config(str(tmp_path / "in"), str(tmp_path / "out"), ["Open"], 4, 1,
                                 **arguments)


def built(tmp_path: pathlib.Path) -> pathlib.Path:
    config = config_for(tmp_path)
    write_csv(tmp_path / "in" / "A.csv")
    quarnel.build_dataset(config, verbose=False)
    return tmp_path / "out" / "manifest.json"


def bad_seq_length(tmp_path):
    (tmp_path / "in").mkdir()
    quarnel.create_config(str(tmp_path / "in"), str(tmp_path / "out"), ["Open"], 0, 1)


def missing_manifest(tmp_path):
    quarnel.get_dataset(str(tmp_path / "nowhere" / "manifest.json"))


def unreadable_csv(tmp_path):
    config = config_for(tmp_path)
    write_csv(tmp_path / "in" / "A.csv", header="Time,Open,Close")
    quarnel.build_dataset(config, verbose=False)


def forged_window_file(tmp_path):
    manifest = built(tmp_path)
    window_file = next(manifest.parent.glob("A_windows.*"))
    data = bytearray(window_file.read_bytes())
    data[-1] ^= 0xFF
    window_file.write_bytes(bytes(data))
    quarnel.get_dataset(str(manifest))


def changed_csv(tmp_path):
    manifest = built(tmp_path)
    write_csv(tmp_path / "in" / "A.csv", rows=31)
    quarnel.open_dataset(str(manifest))


def locked_output(tmp_path):
    config = config_for(tmp_path)
    write_csv(tmp_path / "in" / "A.csv")
    (tmp_path / "out").mkdir(exist_ok=True)
    fd = os.open(tmp_path / "out" / ".quarnel.lock", os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        quarnel.build_dataset(config, verbose=False)
    finally:
        os.close(fd)


def unwritable_manifest(tmp_path):
    config = config_for(tmp_path)
    write_csv(tmp_path / "in" / "A.csv")
    (tmp_path / "out" / "manifest.json").mkdir(parents=True)
    quarnel.build_dataset(config, verbose=False)


def unknown_ticker(tmp_path):
    quarnel.get_dataset(str(built(tmp_path)), tickers=["NOPE"])


def symlink_loop(tmp_path):
    config = config_for(tmp_path)
    write_csv(tmp_path / "in" / "A.csv")
    (tmp_path / "in" / "x.csv").symlink_to(tmp_path / "in" / "x.csv")
    quarnel.build_dataset(config, verbose=False)


def symlink_loop_at_load(tmp_path):
    manifest = built(tmp_path)
    (tmp_path / "in" / "x.csv").symlink_to(tmp_path / "in" / "x.csv")
    quarnel.get_dataset(str(manifest))


def duplicate_column(tmp_path):
    config = config_for(tmp_path)
    write_csv(tmp_path / "in" / "A.csv", header="Date,Open,Close,Close")
    quarnel.build_dataset(config, verbose=False)


CASES = [
    (bad_seq_length, quarnel.ConfigError, ValueError, "Sequence length must be greater than 0"),
    (missing_manifest, quarnel.DatasetNotFoundError, FileNotFoundError,
     "Failed to open file for reading"),
    (unreadable_csv, quarnel.InputFormatError, None, "CSV must have header"),
    (forged_window_file, quarnel.DatasetIntegrityError, None, "rebuild the dataset"),
    (changed_csv, quarnel.DatasetIntegrityError, None, "changed since the dataset was built"),
    (locked_output, quarnel.BusyError, None, "in use by another build"),
    (unwritable_manifest, quarnel.StorageError, OSError, "Finalization failed"),
    (unknown_ticker, quarnel.ConfigError, ValueError, "Tickers not found in the manifest"),
    (symlink_loop, quarnel.StorageError, OSError,
     r"Cannot read \S*/in/x\.csv: Too many levels of symbolic links"),
    (symlink_loop_at_load, quarnel.StorageError, OSError,
     r"Too many levels of symbolic links \[\S*/in/x\.csv\]"),
    (duplicate_column, quarnel.InputFormatError, None,
     r"Failed processing ticker A: Column 'Close' appears twice in the header of \S*/in/A\.csv "
     r"\(columns 3 and 4\)"),
]


@pytest.mark.parametrize("fail, cls, also, message", CASES, ids=[c[0].__name__ for c in CASES])
def test_each_kind_of_failure_raises_its_class(tmp_path, capfd, fail, cls, also, message):
    with pytest.raises(cls, match=message) as raised:
        fail(tmp_path)
    # The existing ways of catching still work: every class is a quarnel.Error and a
    # RuntimeError, and the message keeps its words.
    assert isinstance(raised.value, quarnel.Error)
    assert isinstance(raised.value, RuntimeError)
    if also is not None:
        assert isinstance(raised.value, also)
    # Exactly one kind: no failure is reported as two classes at once.
    kinds = [quarnel.ConfigError, quarnel.DatasetNotFoundError, quarnel.InputFormatError,
             quarnel.DatasetIntegrityError, quarnel.BusyError, quarnel.RunInterruptedError,
             quarnel.StorageError]
    assert [k for k in kinds if isinstance(raised.value, k)] == [cls]


def test_the_classes_form_one_tree():
    assert issubclass(quarnel.Error, RuntimeError)
    for name in ["ConfigError", "DatasetNotFoundError", "InputFormatError",
                 "DatasetIntegrityError", "BusyError", "RunInterruptedError", "StorageError"]:
        cls = getattr(quarnel, name)
        assert issubclass(cls, quarnel.Error), name
        assert cls.__module__ == "quarnel" and cls.__doc__, name
    assert issubclass(quarnel.ConfigError, ValueError)
    assert issubclass(quarnel.DatasetNotFoundError, FileNotFoundError)
    assert issubclass(quarnel.StorageError, OSError)


@pytest.mark.parametrize("load", [
    lambda m: quarnel.get_dataset(m),
    lambda m: quarnel.open_dataset(m),
], ids=["get_dataset", "open_dataset"])
def test_a_load_refuses_a_csv_file_with_a_used_column_twice(tmp_path, load):
    # A file whose fourth column became a second Close since the build, at the same size and
    # time so that nothing else tells: the load refuses it rather than pick either column.
    config = config_for(tmp_path)
    path = tmp_path / "in" / "A.csv"
    rows = [f"{1_600_000_000 + 86_400 * i},{i}.5,{i}.25,{i}" for i in range(30)]
    path.write_text("\n".join(["Date,Open,Close,Cxose"] + rows) + "\n")
    quarnel.build_dataset(config, verbose=False)
    before = path.stat()
    path.write_text("\n".join(["Date,Open,Close,Close"] + rows) + "\n")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    with pytest.raises(quarnel.InputFormatError,
                       match=rf"Column 'Close' appears twice in the header of {path} "
                             r"\(columns 3 and 4\)"):
        load(str(tmp_path / "out" / "manifest.json"))


def test_a_column_nobody_reads_may_repeat(tmp_path):
    config = config_for(tmp_path)
    rows = [f"{1_600_000_000 + 86_400 * i},{i}.5,{i}.25,1,2" for i in range(30)]
    (tmp_path / "in" / "A.csv").write_text("\n".join(["Date,Open,Close,x,x"] + rows) + "\n")
    with pytest.warns(RuntimeWarning, match=r"Columns that appear more than once in the header "
                                            r"were not read \(ticker: column\): A: x"):
        quarnel.build_dataset(config, verbose=False)
    ds = quarnel.get_dataset(str(tmp_path / "out" / "manifest.json"))
    assert ds.X.shape[1:] == (4, 1)
