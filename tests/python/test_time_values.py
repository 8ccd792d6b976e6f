"""Time arguments from Python: every accepted form gives the same nanoseconds wherever a time is
taken (create_config's fit_end, both sides of time_range); other values raise TypeError or
ValueError naming the argument and the value."""

import datetime as dt
import pathlib

import numpy as np
import pytest

import quarnel

UTC = dt.timezone.utc
# 2024-03-05 06:07:08.123456 UTC, computed by NumPy rather than by the module.
NS = int(np.datetime64("2024-03-05T06:07:08.123456", "ns").astype(np.int64))
DAY_NS = int(np.datetime64("2024-03-05", "ns").astype(np.int64))


def ns_of(text: str) -> int:
    return int(np.datetime64(text, "ns").astype(np.int64))


def np_ns(value: np.datetime64) -> int:
    """NumPy's own conversion of a datetime64 to nanoseconds."""
    return int(value.astype("datetime64[ns]").astype(np.int64))


class FakeTimestamp(dt.datetime):
    """Looks like a pandas Timestamp: a datetime with nanoseconds in `value` and an `asm8`."""

    value: int

    def __new__(cls, value: int, *fields: int) -> "FakeTimestamp":
        self = super().__new__(cls, *fields)
        self.value = value
        return self

    @property
    def asm8(self) -> np.datetime64:
        return np.datetime64(self.value, "ns")


ACCEPTED = [
    ("naive-datetime", dt.datetime(2024, 3, 5, 6, 7, 8, 123456), NS),
    ("utc-datetime", dt.datetime(2024, 3, 5, 6, 7, 8, 123456, tzinfo=UTC), NS),
    ("east-datetime",
     dt.datetime(2024, 3, 5, 11, 37, 8, 123456,
                 tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))), NS),
    ("west-datetime",
     dt.datetime(2024, 3, 4, 22, 6, 58, 123456,
                 tzinfo=dt.timezone(-dt.timedelta(hours=8, seconds=10))), NS),
    ("before-epoch-datetime", dt.datetime(1969, 12, 31, 23, 59, 59, 999999), -1000),
    ("leap-day-datetime", dt.datetime(2000, 2, 29, 12), ns_of("2000-02-29T12:00")),
    ("date", dt.date(2024, 3, 5), DAY_NS),
    ("old-date", dt.date(1700, 3, 1), ns_of("1700-03-01")),
    ("datetime64-ns", np.datetime64("2024-03-05T06:07:08.123456789", "ns"), NS + 789),
    ("datetime64-us", np.datetime64("2024-03-05T06:07:08.123456", "us"), NS),
    ("datetime64-ms", np.datetime64("2024-03-05T06:07:08.123", "ms"), NS - 456_000),
    ("datetime64-s", np.datetime64("2024-03-05T06:07:08", "s"), NS - 123_456_000),
    ("datetime64-m", np.datetime64("2024-03-05T06:07", "m"), ns_of("2024-03-05T06:07")),
    ("datetime64-h", np.datetime64("2024-03-05T06", "h"), ns_of("2024-03-05T06:00")),
    ("datetime64-D", np.datetime64("2024-03-05", "D"), DAY_NS),
    ("datetime64-W", np.datetime64("2024-03-12", "W"), np_ns(np.datetime64("2024-03-12", "W"))),
    ("datetime64-M", np.datetime64("2024-03", "M"), ns_of("2024-03-01")),
    ("datetime64-Y", np.datetime64("2024", "Y"), ns_of("2024-01-01")),
    ("datetime64-before-epoch-M", np.datetime64("1969-02", "M"), ns_of("1969-02-01")),
    ("datetime64-10s", np.datetime64(171_000_000, "10s"), 1_710_000_000 * 10**9),
    ("datetime64-ps-floor", np.datetime64(-1500, "ps"), -2),
    ("timestamp-like", FakeTimestamp(NS + 789, 2024, 3, 5, 6, 7, 8, 123456), NS + 789),
    ("int", NS, NS),
    ("negative-int", -5, -5),
    ("numpy-int64", np.int64(NS), NS),
    ("numpy-int32", np.int32(-7), -7),
    ("numpy-uint16", np.uint16(65535), 65535),
    # Text goes to the CSV reader's date parser; these are forms every version of it reads.
    ("text-seconds", "2024-03-05 06:07:08", NS - 123_456_000),
    ("text-epoch-seconds", "1709618828", NS - 123_456_000),
    ("text-day", "2024-03-05", DAY_NS),
    ("text-month", "2024-03", ns_of("2024-03-01")),
    ("text-year", "2024", ns_of("2024-01-01")),
]

REFUSED = [
    ("float", 3.5, TypeError),
    ("bool", True, TypeError),
    ("numpy-bool", np.bool_(True), TypeError),
    ("numpy-float", np.float64(1.0), TypeError),
    ("bytes", b"2024", TypeError),
    ("list", [2024], TypeError),
    ("time-of-day", dt.time(1, 2), TypeError),
    ("timedelta", dt.timedelta(days=1), TypeError),
    ("timedelta64", np.timedelta64(1, "D"), TypeError),
    ("object", object(), TypeError),
    ("word", "yesterday", ValueError),
    ("empty-text", "", ValueError),
    ("month-13", "2024-13-01", ValueError),
    ("month-0", "2024-00", ValueError),
    ("nat-days", np.datetime64("NaT", "D"), ValueError),
    ("nat-ns", np.datetime64("NaT", "ns"), ValueError),
    ("timestamp-like-nat", FakeTimestamp(-(2**63), 2000, 1, 1), ValueError),
    ("datetime64-after-2262", np.datetime64("2500-01-01"), ValueError),
    ("datetime64-year-far-away", np.datetime64(10**15, "Y"), ValueError),
    ("datetime-after-2262", dt.datetime(2300, 1, 1), ValueError),
    ("date-before-1677", dt.date(1600, 1, 1), ValueError),
    ("int-above-int64", 2**63, ValueError),
    ("numpy-uint64-above-int64", np.uint64(2**64 - 1), ValueError),
]


def test_tables_cover_distinct_cases():
    for table in (ACCEPTED, REFUSED):
        ids = [row[0] for row in table]
        assert len(ids) == len(set(ids))


def config(tmp_path: pathlib.Path, fit_end):
    (tmp_path / "in").mkdir(exist_ok=True)
    return quarnel.create_config(tmp_path / "in", tmp_path / "out", ["close"], 3, 1,
                                 target_column="close", fit_end=fit_end)


@pytest.fixture(scope="module")
def manifest(tmp_path_factory):
    """A small built dataset: 40 daily rows of one ticker from 2024-01-01."""
    in_dir = tmp_path_factory.mktemp("times_in")
    start = ns_of("2024-01-01") // 10**9
    lines = ["Date,close"] + [f"{start + 86_400 * r},{100.0 + r}" for r in range(40)]
    (in_dir / "aaa.csv").write_text("\n".join(lines) + "\n")
    out_dir = tmp_path_factory.mktemp("times_out")
    cfg = quarnel.create_config(in_dir, out_dir, ["close"], 3, 1, target_column="close")
    return quarnel.build_dataset(cfg, 1, False)


def opened_range(manifest, time_range):
    """The time range open_dataset recorded, in nanoseconds."""
    return quarnel.open_dataset(manifest, seed=1, thread_count=1,
                                time_range=time_range).__getstate__()["time_range"]


@pytest.mark.parametrize("value, ns", [row[1:] for row in ACCEPTED],
                         ids=[row[0] for row in ACCEPTED])
def test_fit_end_takes_every_form_of_a_time(tmp_path, value, ns):
    assert config(tmp_path, value).fit_end == ns


@pytest.mark.parametrize("value, ns", [row[1:] for row in ACCEPTED],
                         ids=[row[0] for row in ACCEPTED])
def test_time_range_takes_every_form_on_either_side(manifest, value, ns):
    # Every window lies inside either open range on the side that is not given.
    early, late = ns_of("1900-01-01"), ns_of("2200-01-01")
    assert ns <= ns_of("2024-01-05") or ns >= ns_of("2024-02-15"), "a value that tests no side"
    if ns <= ns_of("2024-01-05"):
        assert opened_range(manifest, (value, None)) == (ns, None)
        assert opened_range(manifest, [value, late]) == (ns, late)
    if ns >= ns_of("2024-02-15"):
        assert opened_range(manifest, (None, value)) == (None, ns)
        assert opened_range(manifest, (early, value)) == (early, ns)


def test_a_year_as_text_is_a_time_not_an_epoch_count(manifest):
    start = ns_of("2024-01-10")
    by_text = quarnel.get_dataset(manifest, seed=1, time_range=("2024-01-10", None))
    by_year = quarnel.get_dataset(manifest, seed=1, time_range=("2024", None))
    by_datetime = quarnel.get_dataset(manifest, seed=1,
                                      time_range=(dt.datetime(2024, 1, 10), None))
    assert by_year.n_windows() == quarnel.get_dataset(manifest, seed=1).n_windows()
    assert 0 < by_text.n_windows() < by_year.n_windows()
    assert by_datetime.X.tobytes() == by_text.X.tobytes()
    assert (by_text.meta_arrays()["start_time"] >= np.datetime64(start, "ns")).all()


@pytest.mark.parametrize("value, error", [row[1:] for row in REFUSED],
                         ids=[row[0] for row in REFUSED])
def test_other_values_are_refused_naming_argument_and_value(tmp_path, manifest, value, error):
    for argument, call in [
        ("fit_end", lambda: config(tmp_path, value)),
        ("time_range start", lambda: quarnel.get_dataset(manifest, time_range=(value, None))),
        ("time_range end", lambda: quarnel.open_dataset(manifest, time_range=(None, value))),
        ("time_range end",
         lambda: quarnel.get_dataset(manifest.output_dir / "manifest.json",
                                     time_range=(None, value))),
    ]:
        with pytest.raises(error) as raised:
            call()
        message = str(raised.value)
        assert message.startswith(f"{argument} is not a time: {value!r}"), message
        assert "\n" not in message


def test_the_message_of_text_that_is_no_time(manifest):
    with pytest.raises(ValueError) as raised:
        quarnel.get_dataset(manifest, time_range=("yesterday", None))
    assert str(raised.value) == "time_range start is not a time: 'yesterday'"


@pytest.mark.parametrize("time_range, error", [
    ("2024", TypeError), (2024, TypeError), (("2024",), ValueError),
    (("2024", None, None), ValueError),
], ids=["text", "int", "one-bound", "three-bounds"])
def test_time_range_must_be_a_pair(manifest, time_range, error):
    with pytest.raises(error, match=r"^time_range must be a \(start, end\) pair, got "):
        quarnel.get_dataset(manifest, time_range=time_range)


def test_time_like_names_the_accepted_types():
    assert all(isinstance(value, quarnel.TimeLike) for _, value, _ in ACCEPTED)
    for value in (3.5, b"2024", dt.time(1, 2), dt.timedelta(days=1), np.float32(1.0)):
        assert not isinstance(value, quarnel.TimeLike)
