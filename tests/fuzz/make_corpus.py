#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

A handful of small inputs per target: the common shapes each reader accepts and a few it
refuses. Run it again after changing a seed here; the files it writes are kept in the tree.
"""

import gzip
import json
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

EMPTY = -(2**63)  # a window record's absent target bound


def window_file(records, count=None, magic=b"QUARWMPQ", version=1, tail=b""):
    """The bytes of a window file: 24-byte header, then 32-byte little-endian records."""
    header = magic + struct.pack("<IIQ", version, 0, len(records) if count is None else count)
    body = b"".join(struct.pack("<qqqq", *record) for record in records)
    return header + body + tail


def manifest(indent=None, **overrides):
    """A manifest.json text; compact unless `indent` is given, as the library writes it."""
    ticker = {
        "duplicate_timestamps": 0,
        "feature_scalers": [
            {"feature": "close", "params": {"kind": "standard", "stats": {
                "iqr": 2.5, "max": 12.0, "mean": 7.25, "median": 7.0, "min": 1.5,
                "n_samples": 40, "std": 3.125}}},
            {"feature": "volume", "params": {"clip": {"hi": 5.0, "lo": -5.0}, "kind": "standard",
                                              "stats": {"iqr": 1.0, "max": 0.0, "mean": 0.0,
                                                        "median": 0.0, "min": 0.0,
                                                        "n_samples": 0, "std": 1.0}}},
        ],
        "input_rows": 40,
        "processed_rows": 40,
        "scaler_kind": "standard",
        "ticker": "AAA",
        "was_sorted": True,
        "windows_created": 30,
    }
    doc = {
        "build_timestamp": "2024-01-02 03:04:05 UTC",
        "feature_columns": ["close", "volume"],
        "future_horizon": 2,
        "input_dir": "data",
        "input_dir_absolute": "/home/user/data",
        "output_dir": "out",
        "row_major": False,
        "scaler": "standard",
        "seq_length": 8,
        "target_alignment": "after_window",
        "target_column": "close",
        "ticker_stats": [ticker],
        "time_mode": "UTC_NS",
        "total_input_rows": 40,
        "total_tickers": 1,
        "total_windows": 30,
        "version": 1,
    }
    doc.update(overrides)
    return json.dumps(doc, indent=indent, sort_keys=True).encode()


def seeds():
    dates = {
        "plain": b"2021-03-04",
        "time": b"2021-03-04 05:06:07",
        "iso": b"2021-03-04T05:06:07.5Z",
        "padded": b" \t1999-12-31 23:59:60\r\n",
        "short_fields": b"2021-3-4 5:6:7",
        "epoch_s": b"1614816000",
        "epoch_ns": b"-1614816000000000000",
        "bad": b"2021-02-30x",
    }
    # The first byte of a CSV seed picks the buffer size (index into the target's table).
    csv = {
        "plain": b"\x00Date,open,close\n2021-01-01,1,2\n2021-01-02 05:06:07,3.5,-4\n\n"
        b"2021-01-03,,\n",
        "crlf_quotes": b"\x03\"Date\",a,b\r\n\"2021-01-01\",\"1,5\",2\r\n"
        b"2021-01-02T01:00:00Z, 7 ,nan\r\n",
        "epoch_bom": b"\x05\xef\xbb\xbfDate,v\n1609459200,1e300\n1609459200000,0x10\n-5,1.0e-320\n",
        "bad_cells": b"\x01Date,a\n2021-01-01,1\n2021-01-02,1,2\n",
        "bad_date": b"\x08Date,a\n2021-01-01,1\nbad,2\n",
        "no_date": b"\x02date,a\n2021-01-01,1\n",
        # Gzip members (mtime 0, so that the seeds stay the same bytes): one, two in a row, and
        # one cut short.
        "gzip": b"\x00" + gzip.compress(b"Date,a\n2021-01-01,1\n2021-01-02,,\n", mtime=0),
        "gzip_members": b"\x04" + gzip.compress(b"Date,a\n2021-01-01,1\n", mtime=0)
        + gzip.compress(b"2021-01-02,2\n", mtime=0),
        "gzip_truncated": b"\x00" + gzip.compress(b"Date,a\n2021-01-01,1\n", mtime=0)[:-5],
    }
    three = [(0, 7, 8, 10), (1, 8, 9, 11), (2, 9, EMPTY, EMPTY)]
    # The first byte of a window seed picks the rows to append (bit 7: no file at all).
    window = {
        "three_rows": b"\x01" + window_file(three),
        "empty": b"\x22" + window_file([]),
        "uncounted_tail": b"\x03" + window_file(three[:2], tail=b"\x07" * 40),
        "truncated": b"\x29" + window_file(three, count=5),
        "bad_magic": b"\x01" + window_file(three, magic=b"QUARWMPX"),
        "bad_version": b"\x01" + window_file(three, version=2),
        "short_header": b"\x01" + window_file([])[:20],
        "no_file": b"\x83",
        # An append to a header claiming 2^64 - 1 records once wrapped the count to 0.
        "crash-append-count-wrap": b"\x01" + window_file([], count=2**64 - 1),
    }
    manifests = {
        "one_ticker": manifest(indent=4),
        "window_start_no_target": manifest(target_alignment="window_start", target_column=None,
                                           time_mode="ORDINAL", fit_end=1704067200000000000,
                                           row_major=True, scaler="min_max"),
        "no_tickers": manifest(ticker_stats=[], total_tickers=0, total_windows=0,
                               total_input_rows=0),
        "wrong_type": manifest(seq_length="8"),
        # A float beyond an integer field's range was once converted to it (undefined behaviour).
        "crash-integer-field-out-of-range": manifest(seq_length=1e30),
        "non_finite_stats": manifest().replace(b'"max": 12.0', b'"max": "Infinity"')
        .replace(b'"mean": 7.25', b'"mean": "NaN"').replace(b'"min": 1.5', b'"min": "-Infinity"'),
    }
    params = {"clip": {"hi": 3.0, "lo": -3.0}, "kind": "robust",
              "stats": {"iqr": 2.0, "max": 9.5, "mean": 4.0, "median": 4.5, "min": -1.0,
                        "n_samples": 12, "std": 2.75}}
    scaler_json = {
        "store": json.dumps([{"column": "close", "params": params},
                             {"column": "volume", "params": dict(params, kind="log_standard")}],
                            indent=2).encode(),
        "params": json.dumps(params).encode(),
        "params_no_clip": json.dumps({"kind": "MinMax", "stats": params["stats"]}).encode(),
        "unknown_kind": json.dumps({"kind": "scaled", "stats": params["stats"]}).encode(),
        "non_finite": json.dumps({"clip": {"lo": "-Infinity"}, "kind": "standard",
                                  "stats": dict(params["stats"], mean="NaN",
                                                max="Infinity")}).encode(),
    }
    header = (b"fold_index,train_start_ns,train_end_ns,ticker,feature_set_version,schema_hash,"
              b"scaler_type,feature_names,param_a,param_b\n")
    artifacts = {
        "two_records": header
        + b"0,1609459200000000000,1612137600000000000,AAA,v1,abc123,standard,close;volume,"
        b"1.5;2e-310,0.25;nan\n"
        b"1,-5,7,BBB,v1,abc123,min_max,close,inf,-inf\n",
        "short_record": header + b"3,4,5,B,v,h,s,x,1,2\n0,1,2,AAA,v1,h,standard,close\n",
        "bad_number": header + b"x,1,2,AAA,v1,h,standard,close,1,2\n",
        "crlf": header.replace(b"\n", b"\r\n") + b"2,3,4,C,v2,h,robust,a;b,1;2,3;4\r\n",
    }
    def npy(text, version=b"\x01\x00"):
        length = len(text).to_bytes(2 if version[0] == 1 else 4, "little")
        return b"\x93NUMPY" + version + length + text
    npy_files = {
        "rows": npy(b"{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }" + b" " * 58
                    + b"\n") + b"\x00" * 96,
        "times": npy(b"{'descr': '<i8', 'fortran_order': False, 'shape': (2,), }\n"),
        "version_2": npy(b"{'shape': (), 'descr': '<f8', 'fortran_order': True}\n", b"\x02\x00"),
        "long_extent": npy(b"{'descr': '<f8', 'fortran_order': False, 'shape': (3L, 99999999999999999999), }\n"),
        "past_the_end": b"\x93NUMPY\x01\x00\xff\x7f{'descr'",
    }
    return {"dates": dates, "csv": csv, "window_file": window, "manifest": manifests,
            "scaler_json": scaler_json, "artifacts": artifacts, "npy": npy_files}


def main():
    for target, files in seeds().items():
        directory = CORPUS / target
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        for name, data in files.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
