"""Builds from tables: every kind of source gives the window files of a CSV build of the same
rows, and a manifest that differs from it only in where the rows came from."""
import gzip
import json
import math
import pathlib
from typing import Any, Callable

import numpy as np
import pytest

import quarnel

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
ds = pytest.importorskip("pyarrow.dataset")
pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")

FEATURES = ["Open", "Close", "Volume"]
TICKERS = ["aa", "bb", "cc"]


def sample_rows() -> dict[str, list[Any]]:
    """A long table of three tickers, interleaved, each out of time order, with missing Close
    values."""
    rng = np.random.default_rng(11)
    rows: dict[str, list[Any]] = {"Date": [], "sym": [], "Open": [], "Close": [], "Volume": []}
    for i in range(30):
        for k, ticker in enumerate(TICKERS):
            if k == 2 and i >= 24:
                continue
            rows["Date"].append(1_600_000_000 + 86_400 * ((i * 7) % 30))
            rows["sym"].append(ticker)
            rows["Open"].append(float(rng.normal(100, 5)))
            rows["Close"].append(None if (i + k) % 6 == 0 else float(rng.normal(100, 5)))
            rows["Volume"].append(int(rng.integers(1, 10**6)))
    return rows


def rows_of(rows: dict[str, list[Any]], ticker: str) -> dict[str, list[Any]]:
    keep = [i for i, t in enumerate(rows["sym"]) if t == ticker]
    return {k: [v[i] for i in keep] for k, v in rows.items() if k != "sym"}


def write_csv_dir(rows: dict[str, list[Any]], directory: pathlib.Path,
                  gzipped: bool = False) -> pathlib.Path:
    directory.mkdir()
    for ticker in TICKERS:
        mine = rows_of(rows, ticker)
        lines = ["Date,Open,Close,Volume"]
        for d, o, c, v in zip(mine["Date"], mine["Open"], mine["Close"], mine["Volume"]):
            lines.append(f"{d},{o!r},{'' if c is None else repr(c)},{v}")
        text = ("\n".join(lines) + "\n").encode()
        if gzipped:
            (directory / f"{ticker}.CSV.gz").write_bytes(gzip.compress(text))
        else:
            (directory / f"{ticker}.csv").write_bytes(text)
    return directory


def arrow_table(rows: dict[str, list[Any]]) -> Any:
    return pa.table({k: rows[k] for k in ["Date", "Open", "Close", "Volume", "sym"]})


def config(tmp_path: pathlib.Path, name: str, input_dir: pathlib.Path | None = None,
           store_rows: bool = False) -> Any:
    return quarnel.create_config(input_dir, tmp_path / name, FEATURES, 5, 2,
                                 target_column="Close", store_rows=store_rows)


def comparable_manifest(path: pathlib.Path) -> dict[str, Any]:
    """The manifest without the build's time, where its rows came from, and the times its files
    were written."""
    doc = json.loads(path.read_text())
    for key in ["build_timestamp", "input_dir", "input_dir_absolute", "output_dir", "source"]:
        doc.pop(key, None)
    for stats in doc["ticker_stats"]:
        for key in ["csv_size", "csv_mtime_ns", "csv_checksum", "rows_file_mtime_ns",
                    "times_file_mtime_ns"]:
            stats.pop(key, None)
    doc["ticker_stats"].sort(key=lambda s: s["ticker"])
    return doc


@pytest.fixture(scope="module")
def csv_build(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """The CSV build of the sample rows, with the row store a table build always writes."""
    tmp = tmp_path_factory.mktemp("csv")
    write_csv_dir(sample_rows(), tmp / "in")
    quarnel.build_dataset(config(tmp, "out", tmp / "in", store_rows=True), thread_count=2,
                          verbose=False)
    return tmp / "out"


def loaded(out: pathlib.Path) -> dict[str, np.ndarray]:
    """X, Y and the window metadata of get_dataset, and the same windows from open_dataset, each
    ticker's windows in time order and the tickers by name."""
    ds_ = quarnel.get_dataset(str(out / "manifest.json"), shuffle=False)
    meta = ds_.meta_arrays()
    names = np.asarray(meta.pop("tickers"))[meta.pop("ticker")]
    order = np.argsort(names, kind="stable")
    arrays = {"X": ds_.X, "Y": ds_.Y, "ticker": names}
    arrays.update({f"meta.{k}": np.asarray(v) for k, v in meta.items()})
    wd = quarnel.open_dataset(str(out / "manifest.json"), shuffle=False)
    taken = wd.take(np.arange(len(wd)))
    arrays["open.X"], arrays["open.Y"] = taken.X, taken.Y
    return {k: v[order] for k, v in arrays.items()}


def parquet_file(tmp: pathlib.Path, rows: dict[str, list[Any]]) -> str:
    pq.write_table(arrow_table(rows), tmp / "all.parquet", row_group_size=17)
    return str(tmp / "all.parquet")


def parquet_dir(tmp: pathlib.Path, rows: dict[str, list[Any]]) -> pathlib.Path:
    (tmp / "tables").mkdir()
    for ticker in TICKERS:
        pq.write_table(pa.table(rows_of(rows, ticker)), tmp / "tables" / f"{ticker}.parquet")
    return tmp / "tables"


# Each source of the same rows, and the ticker column it needs (None: tickers by key or file).
SOURCES: dict[str, tuple[Callable[[pathlib.Path, dict[str, list[Any]]], Any], str | None]] = {
    "pyarrow Table": (lambda tmp, rows: arrow_table(rows), "sym"),
    "RecordBatchReader of small batches": (
        lambda tmp, rows: pa.RecordBatchReader.from_batches(
            arrow_table(rows).schema, arrow_table(rows).to_batches(max_chunksize=7)), "sym"),
    "dictionary tickers": (
        lambda tmp, rows: arrow_table(rows).set_column(
            4, "sym", pa.array(rows["sym"]).dictionary_encode()), "sym"),
    "polars DataFrame": (lambda tmp, rows: pl.DataFrame(rows), "sym"),
    "pandas DataFrame": (lambda tmp, rows: pd.DataFrame(rows), "sym"),
    "mapping": (lambda tmp, rows: {t: pa.table(rows_of(rows, t)) for t in TICKERS}, None),
    "Parquet file": (parquet_file, "sym"),
    "dataset scanner": (lambda tmp, rows: ds.dataset(parquet_file(tmp, rows)).scanner(), "sym"),
    "Parquet directory": (parquet_dir, None),
}


@pytest.mark.parametrize("kind", ["gzipped CSV files", *SOURCES])
def test_every_source_builds_and_loads_as_the_csv_build(
        tmp_path: pathlib.Path, csv_build: pathlib.Path, kind: str) -> None:
    out = tmp_path / "out"
    if kind == "gzipped CSV files":
        in_dir = write_csv_dir(sample_rows(), tmp_path / "in", gzipped=True)
        quarnel.build_dataset(config(tmp_path, "out", in_dir, store_rows=True), thread_count=2,
                              verbose=False)
    else:
        make, ticker_column = SOURCES[kind]
        source = make(tmp_path, sample_rows())
        manifest = quarnel.build_dataset(config(tmp_path, "out"), thread_count=2, verbose=False,
                                         source=source, ticker_column=ticker_column)
        assert manifest.source == "table" and manifest.store_rows
        assert str(manifest.input_dir) in ("", ".")
        assert [s.ticker for s in manifest.ticker_stats] == ["AA", "BB", "CC"]
        assert all(s.csv_size is None and s.csv_mtime_ns is None for s in manifest.ticker_stats)
        doc = json.loads((out / "manifest.json").read_text())
        assert doc["source"] == "table" and doc["input_dir"] == ""
    assert "source" not in json.loads((csv_build / "manifest.json").read_text())
    for ticker in ["AA", "BB", "CC"]:
        for name in [f"{ticker}_windows.parquet", f"{ticker}_rows.npy", f"{ticker}_times.npy"]:
            assert (out / name).read_bytes() == (csv_build / name).read_bytes(), name
    assert comparable_manifest(out / "manifest.json") == comparable_manifest(
        csv_build / "manifest.json")
    mine, reference = loaded(out), loaded(csv_build)
    assert mine.keys() == reference.keys()
    for key, array in reference.items():
        np.testing.assert_array_equal(mine[key], array, err_msg=key, strict=True)


def test_zone_aware_timestamps_are_utc_instants(tmp_path: pathlib.Path) -> None:
    seconds = [1_600_000_000 + 3_600 * i for i in range(12)]
    values = [float(i) for i in range(12)]
    zoned = pa.table({
        "Date": pa.array([s * 1_000_000 for s in seconds], pa.timestamp("us", tz="Asia/Tokyo")),
        "Open": values, "Close": values, "Volume": values})
    plain = pa.table({"Date": seconds, "Open": values, "Close": values, "Volume": values})
    built = {}
    for name, table in [("zoned", zoned), ("plain", plain)]:
        built[name] = quarnel.build_dataset(config(tmp_path, name), verbose=False,
                                            source={"X": table})
    stats = built["zoned"].ticker_stats[0]
    assert stats.first_time == seconds[0] * 1_000_000_000
    assert stats.last_time == seconds[-1] * 1_000_000_000
    assert ((tmp_path / "zoned" / "X_windows.parquet").read_bytes()
            == (tmp_path / "plain" / "X_windows.parquet").read_bytes())
    assert stats.feature_scalers == built["plain"].ticker_stats[0].feature_scalers


def test_text_dates_follow_the_configured_column_and_layout(tmp_path: pathlib.Path) -> None:
    table = pa.table({"when": [f"{d:02d}/01/2024" for d in range(1, 11)],
                      "Open": [1.0] * 10, "Close": [2.0] * 10, "Volume": [3] * 10})
    cfg = quarnel.create_config(None, tmp_path / "out", FEATURES, 3, 1, date_column="when",
                                date_format="%d/%m/%Y")
    manifest = quarnel.build_dataset(cfg, verbose=False, source={"x": table})
    assert manifest.ticker_stats[0].first_time == 1_704_067_200 * 1_000_000_000


@pytest.mark.parametrize("source, ticker_column, error, match", [
    ({"x": pa.table({"Date": [1], "Open": [1.0], "Flag": [True]})}, None,
     quarnel.InputFormatError,
     r"Column 'Flag' has unsupported type b \(value columns take integer and floating-point"),
    ({"x": pa.table({"Date": [1], "Open": [1.0], "Note": ["x"]})}, None,
     quarnel.InputFormatError, "Column 'Note' has unsupported type u"),
    ({"x": pa.table({"Time": [1], "Open": [1.0]})}, None, quarnel.InputFormatError,
     r"Date column 'Date' not found in table \(columns: Time, Open\)"),
    (pa.table({"Date": [1], "Open": [1.0]}), "sym", quarnel.InputFormatError,
     r"Ticker column 'sym' not found in table \(columns: Date, Open\)"),
    (pa.table({"Date": [1, None], "Open": [1.0, 2.0], "sym": ["a", "a"]}), "sym",
     quarnel.InputFormatError, "Date column 'Date' is null at row 1"),
    (pa.table([[1], ["a"], [1.0], [2.0], [3.0], [4.0]],
              names=["Date", "sym", "Open", "Close", "Volume", "Close"]), "sym",
     quarnel.InputFormatError,
     r"^Column 'Close' appears twice in the header of table \(columns 4 and 6\)$"),
    ({"x": pa.table([[1], [1], [1.0], [2.0], [3.0]],
                    names=["Date", "Date", "Open", "Close", "Volume"])}, None,
     quarnel.InputFormatError,
     r"^Column 'Date' appears twice in the header of table \(columns 1 and 2\)$"),
    (pa.table([[1], ["a"], [1.0], [2.0], [3.0], ["b"]],
              names=["Date", "sym", "Open", "Close", "Volume", "sym"]), "sym",
     quarnel.InputFormatError,
     r"^Column 'sym' appears twice in the header of table \(columns 2 and 6\)$"),
    (pa.table({"Date": [1], "Open": [1.0]}), None, ValueError, "needs ticker_column"),
    ({"x": pa.table({"Date": [1]})}, "sym", ValueError, "ticker_column applies to a single"),
    (42, None, TypeError, "source must be an object with __arrow_c_stream__"),
    ("/nonexistent/table.parquet", "sym", quarnel.DatasetNotFoundError,
     "Table source does not exist"),
])
def test_a_bad_source_fails_naming_what_is_wrong(tmp_path: pathlib.Path, source: Any,
                                                 ticker_column: str | None, error: type,
                                                 match: str) -> None:
    with pytest.raises(error, match=match):
        quarnel.build_dataset(config(tmp_path, "out"), verbose=False, source=source,
                              ticker_column=ticker_column)


def test_a_csv_build_without_an_input_directory_fails(tmp_path: pathlib.Path) -> None:
    with pytest.raises(quarnel.DatasetNotFoundError, match="No input directory"):
        quarnel.build_dataset(config(tmp_path, "out"), verbose=False)
    with pytest.raises(ValueError, match="ticker_column applies to a table"):
        quarnel.build_dataset(config(tmp_path, "out"), verbose=False, ticker_column="sym")


def test_nulls_in_value_columns_are_nan_and_counted_nowhere(tmp_path: pathlib.Path) -> None:
    table = pa.table({"Date": list(range(1_600_000_000, 1_600_000_010)),
                      "Open": [None if i % 3 == 0 else float(i) for i in range(10)],
                      "Close": pa.array(range(10), pa.int8()),
                      "Volume": pa.array([float(i) for i in range(10)], pa.float16())})
    manifest = quarnel.build_dataset(config(tmp_path, "out"), verbose=False, source={"x": table})
    stats = manifest.ticker_stats[0]
    assert stats.unparseable_cells == {}
    open_scaler = next(f for f in stats.feature_scalers if f.feature == "Open")
    assert open_scaler.params.stats.n_samples == 6
    assert math.isclose(open_scaler.params.stats.mean, (1 + 2 + 4 + 5 + 7 + 8) / 6)


def test_a_ticker_with_an_unreadable_date_fails_the_build_or_is_skipped(
        tmp_path: pathlib.Path) -> None:
    dates = [f"2024-01-{d:02d}" for d in range(1, 11)]
    table = pa.table({"Date": dates + dates[:3] + ["soon"] + dates[4:],
                      "Open": [1.0] * 20, "Close": [2.0] * 20, "Volume": [3.0] * 20,
                      "sym": ["good"] * 10 + ["bad"] * 10})
    with pytest.raises(quarnel.InputFormatError,
                       match="Failed processing ticker BAD: Failed to parse Date cell: 'soon' "
                             "at row 13 of column 'Date'"):
        quarnel.build_dataset(config(tmp_path, "out"), verbose=False, source=table,
                              ticker_column="sym")
    with pytest.warns(RuntimeWarning, match="Tickers skipped because they failed: BAD"):
        manifest = quarnel.build_dataset(config(tmp_path, "out"), verbose=False, source=table,
                                         ticker_column="sym", on_error="skip")
    assert [s.ticker for s in manifest.ticker_stats] == ["GOOD"]
    assert [t for t, _ in manifest.skipped_tickers] == ["BAD"]


def test_a_shard_of_a_table_builds_the_named_tickers(tmp_path: pathlib.Path,
                                                     csv_build: pathlib.Path) -> None:
    manifest = quarnel.build_dataset(config(tmp_path, "out"), verbose=False,
                                     source=arrow_table(sample_rows()), ticker_column="sym",
                                     tickers=["BB"], write_manifest=False)
    assert [s.ticker for s in manifest.ticker_stats] == ["BB"]
    # Staged under a name of its own until a merge moves it into place.
    staged = tmp_path / "out" / f"BB_windows.parquet.shard-{manifest.shard_id}"
    assert staged.read_bytes() == (csv_build / "BB_windows.parquet").read_bytes()
    assert not (tmp_path / "out" / "AA_windows.parquet").exists()
