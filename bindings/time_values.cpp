// Times from Python: every argument that takes a point in time goes through time_to_ns.

#include "common.hpp"

#include <datetime.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/csv_io.hpp"
#include "vantrel/dataset.hpp"

namespace quarnel_bindings {

namespace {

using Wide = __int128;

// Each constant is built from the one before it, so a day is 86,400,000,000,000 ns, which fits
// easily in int64.
constexpr std::int64_t ns_per_microsecond = 1'000;
constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t ns_per_minute = 60 * ns_per_second;
constexpr std::int64_t ns_per_hour = 60 * ns_per_minute;
constexpr std::int64_t ns_per_day = 24 * ns_per_hour;

// Python-side dates are far inside this; datetime64 years and months are checked against it
// before any arithmetic.
constexpr std::int64_t max_abs_year = 1'000'000;

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d (Howard Hinnant's
// days_from_civil), exact for every year of a Python date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Moving January and February to the end of the previous year puts the leap day last, so the
    // month formula below needs no leap-year test.
    y -= m <= 2 ? 1 : 0;
    // An era is 400 years of 146097 days; subtracting 399 makes the division floor for negative
    // years, so y = -1 gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    // Days since March 1 of the shifted year: (153 * mp + 2) / 5 gives the first day of month mp,
    // e.g. mp = 0 gives 0 and mp = 1 gives 31.
    const std::int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 moves the March-based day count so that the result is 0 at the Unix epoch. For y =
    // 2000, m = 3, d = 1: era 5, year_of_era 0, day_of_year 0, giving 5 * 146097 - 719468 = 11017.
    return era * 146097 + day_of_era - 719468;
}

std::string repr_of(py::handle value) {
    PyObject* text = PyObject_Repr(value.ptr());
    if (text == nullptr) {
        // The error from a failing repr is cleared so that the exception thrown by the caller is
        // the one Python sees; the type name still identifies the value.
        PyErr_Clear();
        return "<" + std::string(Py_TYPE(value.ptr())->tp_name) + " object>";
    }
    py::object owned = py::reinterpret_steal<py::object>(text);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<" + std::string(Py_TYPE(value.ptr())->tp_name) + " object>";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

// [[noreturn]] lets callers end a branch on it, including a function's last branch, without
// returning a value.
[[noreturn]] void refuse_value(const char* argument, py::handle value, const char* why = nullptr) {
    std::string message = std::string(argument) + " is not a time: " + repr_of(value);
    if (why != nullptr) {
        message += std::string(" (") + why + ")";
    }
    throw py::value_error(message);
}

[[noreturn]] void refuse_type(const char* argument, py::handle value) {
    throw py::type_error(std::string(argument) + " is not a time: " + repr_of(value) + " is a " +
                         Py_TYPE(value.ptr())->tp_name +
                         "; expected a datetime, date, numpy.datetime64, pandas Timestamp, "
                         "integer nanoseconds or text");
}

// Callers compute in __int128, which cannot overflow for the inputs reaching here, and this is the
// one narrowing check back to int64.
std::int64_t in_range(Wide ns, const char* argument, py::handle value) {
    if (ns < std::numeric_limits<std::int64_t>::min() ||
        ns > std::numeric_limits<std::int64_t>::max()) {
        refuse_value(argument, value,
                     "outside the nanoseconds an int64 holds, 1677-09-21 to 2262-04-11");
    }
    return static_cast<std::int64_t>(ns);
}

std::int64_t int_attribute(py::handle object, const char* name) {
    return object.attr(name).cast<std::int64_t>();
}

// A Python int as nanoseconds; ValueError when it does not fit in an int64.
std::int64_t int_ns(py::handle number, const char* argument, py::handle value) {
    // Too large a number sets `overflow` rather than raising, and is reported as a ValueError that
    // names the argument.
    int overflow = 0;
    const long long ns = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) {
        refuse_value(argument, value, "outside the range of int64 nanoseconds");
    }
    // -1 is also a valid count, so only a pending Python error (such as a non-integer) is raised.
    if (ns == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return ns;
}

// A datetime.date or datetime.datetime: a naive date-time counts as UTC, an aware one is moved to
// UTC by its utcoffset(). Integer arithmetic throughout, so microseconds stay exact.
Wide python_datetime_ns(py::handle value) {
    PyObject* p = value.ptr();
    // A datetime is also a date, so the date fields are read the same way for both.
    Wide ns = static_cast<Wide>(days_from_civil(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p),
                                                PyDateTime_GET_DAY(p))) *
              ns_per_day;
    // A plain date counts as midnight UTC.
    if (!PyDateTime_Check(p)) {
        return ns;
    }
    ns += static_cast<Wide>(PyDateTime_DATE_GET_HOUR(p)) * ns_per_hour +
          static_cast<Wide>(PyDateTime_DATE_GET_MINUTE(p)) * ns_per_minute +
          static_cast<Wide>(PyDateTime_DATE_GET_SECOND(p)) * ns_per_second +
          static_cast<Wide>(PyDateTime_DATE_GET_MICROSECOND(p)) * ns_per_microsecond;
    const py::object offset = value.attr("utcoffset")();
    if (!offset.is_none()) {
        // utcoffset is a normalised timedelta: UTC-05:00 is days = -1, seconds = 68400, a net -5
        // h, so subtracting it adds 5 hours.
        ns -= static_cast<Wide>(int_attribute(offset, "days")) * ns_per_day +
              static_cast<Wide>(int_attribute(offset, "seconds")) * ns_per_second +
              static_cast<Wide>(int_attribute(offset, "microseconds")) * ns_per_microsecond;
    }
    return ns;
}

// A pandas Timestamp (or NaT), told without importing pandas: a datetime with an integer
// `value` (its nanoseconds since the epoch in UTC) and an `asm8` attribute.
std::optional<py::object> pandas_nanoseconds(py::handle value) {
    // Both attributes are required, so an ordinary datetime is never taken for a Timestamp.
    if (!py::hasattr(value, "asm8") || !py::hasattr(value, "value")) {
        return std::nullopt;
    }
    py::object ns = value.attr("value");
    // bool is an int subclass in Python, so it is excluded explicitly.
    if (!PyLong_Check(ns.ptr()) || PyBool_Check(ns.ptr())) {
        return std::nullopt;
    }
    return ns;
}

// A numpy.datetime64 scalar in nanoseconds, whatever its unit; ValueError for NaT and for a time
// outside the int64 nanoseconds.
std::int64_t datetime64_ns(const py::module_& numpy, py::handle value, const char* argument) {
    // NaT is refused with no reason text.
    if (numpy.attr("isnat")(value).cast<bool>()) {
        refuse_value(argument, value);
    }
    const py::tuple unit = numpy.attr("datetime_data")(value.attr("dtype"));
    const auto name = unit[0].cast<std::string>();
    // datetime_data gives the unit name and its multiplier: a "10s" dtype gives ("s", 10), so a
    // raw value of 3 is 30 seconds.
    const auto per = static_cast<Wide>(unit[1].cast<std::int64_t>());
    const Wide count = static_cast<Wide>(value.attr("astype")("int64").cast<std::int64_t>()) * per;
    const auto scaled = [&](std::int64_t ns_per_unit) {
        return in_range(count * ns_per_unit, argument, value);
    };
    const auto divided = [&](std::int64_t units_per_ns) {
        // Floor division: an instant before the epoch stays before its nanosecond.
        Wide quotient = count / units_per_ns;
        // C++ division truncates toward zero: -1 ps / 1000 gives 0 with remainder -1, so the
        // quotient is lowered to -1.
        if (count % units_per_ns < 0) {
            --quotient;
        }
        return in_range(quotient, argument, value);
    };
    // Years and months have no fixed length in nanoseconds, so they go through the calendar.
    if (name == "Y" || name == "M") {
        const Wide months = name == "Y" ? count * 12 : count;
        // Bounded before narrowing to int64 and before days_from_civil.
        if (months / 12 > max_abs_year || months / 12 < -max_abs_year) {
            refuse_value(argument, value, "outside the range of int64 nanoseconds");
        }
        const auto m = static_cast<std::int64_t>(months);
        // Floor division by 12: m = -1 gives year 1969 and month -1 + 12 + 1 = 12.
        const std::int64_t year = 1970 + (m >= 0 ? m / 12 : (m - 11) / 12);
        const std::int64_t month = m - (year - 1970) * 12 + 1;
        return in_range(static_cast<Wide>(days_from_civil(year, month, 1)) * ns_per_day,
                        argument, value);
    }
    if (name == "W") {
        return scaled(7 * ns_per_day);
    }
    if (name == "D") {
        return scaled(ns_per_day);
    }
    if (name == "h") {
        return scaled(ns_per_hour);
    }
    if (name == "m") {
        return scaled(ns_per_minute);
    }
    if (name == "s") {
        return scaled(ns_per_second);
    }
    if (name == "ms") {
        return scaled(1'000'000);
    }
    if (name == "us") {
        return scaled(ns_per_microsecond);
    }
    if (name == "ns") {
        return scaled(1);
    }
    if (name == "ps") {
        return divided(1'000);
    }
    if (name == "fs") {
        return divided(1'000'000);
    }
    if (name == "as") {
        return divided(1'000'000'000);
    }
    // Reached for a unit name matching none of the above, such as a generic datetime64.
    refuse_value(argument, value, "a datetime64 without a unit");
}

} // namespace

// None means no time and gives an empty result. The checks run from the most specific type to the
// most general, because several accepted types are subclasses of later ones.
std::optional<std::int64_t> time_to_ns(py::handle value, const char* argument) {
    if (value.is_none()) {
        return std::nullopt;
    }
    PyObject* p = value.ptr();
    // Tested before int because True is an int to Python.
    if (PyBool_Check(p)) {
        refuse_type(argument, value);
    }
    if (PyLong_Check(p)) {
        return int_ns(value, argument, value);
    }
    // Text that is not valid UTF-8, or that parse_time_text rejects, gives a ValueError.
    if (PyUnicode_Check(p)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(p, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            refuse_value(argument, value);
        }
        const std::optional<std::int64_t> ns =
            vt::parse_time_text(std::string_view(utf8, static_cast<std::size_t>(size)));
        if (!ns) {
            refuse_value(argument, value);
        }
        return ns;
    }
    // The datetime C API is loaded on first use; once loaded, the pointer is set and this step is
    // skipped.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) {
            throw py::error_already_set();
        }
    }
    // A Timestamp's date-time fields stop at microseconds, while its `value` keeps nanoseconds, so
    // it is handled before the general date path.
    if (PyDateTime_Check(p)) {
        if (const std::optional<py::object> ns = pandas_nanoseconds(value)) {
            const std::int64_t count = int_ns(*ns, argument, value);
            // pandas marks NaT with the smallest int64.
            if (count == std::numeric_limits<std::int64_t>::min()) {
                refuse_value(argument, value);
            }
            return count;
        }
    }
    // PyDate_Check also accepts datetimes, so any datetime that is not a Timestamp ends here.
    if (PyDate_Check(p)) {
        return in_range(python_datetime_ns(value), argument, value);
    }
    // numpy is imported only for values that none of the checks above matched.
    const py::module_ numpy = py::module_::import("numpy");
    if (py::isinstance(value, numpy.attr("datetime64"))) {
        return datetime64_ns(numpy, value, argument);
    }
    // A timedelta64 is a NumPy integer too, but a duration, not a point in time.
    if (py::isinstance(value, numpy.attr("integer")) &&
        !py::isinstance(value, numpy.attr("timedelta64"))) {
        // PyNumber_Index turns a NumPy integer into a Python int, which then gets the same int64
        // check; a uint64 above the int64 maximum is refused.
        PyObject* number = PyNumber_Index(p);
        if (number == nullptr) {
            throw py::error_already_set();
        }
        return int_ns(py::reinterpret_steal<py::object>(number), argument, value);
    }
    refuse_type(argument, value);
}

// Follows the same order as time_to_ns but for lengths of time: None, then int, text, timedelta,
// timedelta64 and NumPy integers.
std::optional<std::int64_t> duration_to_ns(py::handle value, const char* argument) {
    if (value.is_none()) {
        return std::nullopt;
    }
    PyObject* p = value.ptr();
    const auto refuse = [&](const char* why) {
        throw py::value_error(std::string(argument) + " is not a duration: " + repr_of(value) +
                              " (" + why + ")");
    };
    // A bool is refused as a wrong type rather than read as 0 or 1 ns.
    if (PyBool_Check(p)) {
        throw py::type_error(std::string(argument) + " is not a duration: " + repr_of(value) +
                             " is a bool");
    }
    if (PyLong_Check(p)) {
        return int_ns(value, argument, value);
    }
    if (PyUnicode_Check(p)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(p, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            refuse("not UTF-8 text");
        }
        vt::Result<std::int64_t> parsed =
            vt::parse_duration(std::string_view(utf8, static_cast<std::size_t>(size)));
        if (!parsed.is_ok()) {
            // The argument name is put before the parser's message, so a bad duration reads, e.g.,
            // "horizon: …" under the label create_config.
            parsed.status.message = std::string(argument) + ": " + parsed.status.message;
        }
        return unwrap(std::move(parsed), "create_config");
    }
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) {
            throw py::error_already_set();
        }
    }
    // Covers datetime.timedelta and its pandas Timedelta subclass.
    if (PyDelta_Check(p)) {
        // A pandas Timedelta keeps its nanoseconds in an integer `value`.
        if (py::hasattr(value, "asm8") && py::hasattr(value, "value")) {
            const py::object ns = value.attr("value");
            if (PyLong_Check(ns.ptr())) {
                return int_ns(ns, argument, value);
            }
        }
        // Only days may be negative: timedelta(days=-1, seconds=86399) sums to -1 s.
        const Wide ns = static_cast<Wide>(PyDateTime_DELTA_GET_DAYS(p)) * ns_per_day +
                        static_cast<Wide>(PyDateTime_DELTA_GET_SECONDS(p)) * ns_per_second +
                        static_cast<Wide>(PyDateTime_DELTA_GET_MICROSECONDS(p)) *
                            ns_per_microsecond;
        if (ns < std::numeric_limits<std::int64_t>::min() ||
            ns > std::numeric_limits<std::int64_t>::max()) {
            refuse("outside the range of int64 nanoseconds");
        }
        return static_cast<std::int64_t>(ns);
    }
    const py::module_ numpy = py::module_::import("numpy");
    if (py::isinstance(value, numpy.attr("timedelta64"))) {
        // py::bool_ turns NumPy's boolean result into a Python truth value.
        if (py::bool_(numpy.attr("isnat")(value))) {
            refuse("NaT");
        }
        // Converted to nanoseconds by NumPy, which fails for a value that does not fit.
        const py::object ns = value.attr("astype")("timedelta64[ns]").attr("astype")("int64");
        const std::int64_t count = ns.cast<std::int64_t>();
        const py::object back = numpy.attr("timedelta64")(count, "ns");
        // Converting the int64 back and comparing it with the original refuses any count that no
        // longer denotes the same duration.
        if (!py::bool_(back.attr("__eq__")(value))) {
            refuse("outside the range of int64 nanoseconds");
        }
        return count;
    }
    // Reached only after the timedelta64 test, so a duration in NumPy units is never read as raw
    // nanoseconds.
    if (py::isinstance(value, numpy.attr("integer"))) {
        PyObject* number = PyNumber_Index(p);
        if (number == nullptr) {
            throw py::error_already_set();
        }
        return int_ns(py::reinterpret_steal<py::object>(number), argument, value);
    }
    throw py::type_error(std::string(argument) + " is not a duration: " + repr_of(value) +
                         " is a " + Py_TYPE(p)->tp_name +
                         "; expected a datetime.timedelta, numpy.timedelta64, integer "
                         "nanoseconds or text such as \"4D\" or \"90min\"");
}

// Either bound may be None and is then left unset, because time_to_ns returns no value for None.
std::optional<vt::TimeRange> to_time_range(py::handle range) {
    if (range.is_none()) {
        return std::nullopt;
    }
    // Only a tuple or list is accepted; any other sequence gets a TypeError.
    if (!PyTuple_Check(range.ptr()) && !PyList_Check(range.ptr())) {
        throw py::type_error("time_range must be a (start, end) pair, got " + repr_of(range));
    }
    const py::sequence bounds = py::reinterpret_borrow<py::sequence>(range);
    if (bounds.size() != 2) {
        throw py::value_error("time_range must be a (start, end) pair, got " + repr_of(range));
    }
    // The start is converted first, so when both bounds are bad, the error names the start.
    return vt::TimeRange{time_to_ns(bounds[0], "time_range start"),
                         time_to_ns(bounds[1], "time_range end")};
}

void register_time_values(py::module_& m) {
    // Needs numpy importable when the module is registered; `|` between types builds a union
    // object usable in isinstance and annotations.
    const py::module_ datetime = py::module_::import("datetime");
    const py::module_ numpy = py::module_::import("numpy");
    // The same union the stub declares, so that annotations naming it also work at run time.
    m.attr("TimeLike") = datetime.attr("datetime") | datetime.attr("date") |
                         numpy.attr("datetime64") | py::type::of(py::int_()) |
                         numpy.attr("integer") | py::type::of(py::str());
    m.attr("DurationLike") = datetime.attr("timedelta") | numpy.attr("timedelta64") |
                             py::type::of(py::int_()) | numpy.attr("integer") |
                             py::type::of(py::str());
}

} // namespace quarnel_bindings
