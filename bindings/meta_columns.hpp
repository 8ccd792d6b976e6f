#pragma once

// The columns of meta_arrays(), shared by Dataset and WindowDataset.

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common.hpp"

#include "vantrel/dataset.hpp"

namespace quarnel_bindings {

/// A datetime64[ns] array of `n` elements, written through its int64 view.
inline py::array datetime_ns_array(py::ssize_t n) {
    return py::array(py::dtype("datetime64[ns]"), std::vector<py::ssize_t>{n});
}

/// The arrays of meta_arrays() for `n` windows, filled by the caller.
struct MetaColumns {
    explicit MetaColumns(py::ssize_t n)
        : ticker(n), start_row(n), end_row(n), target_start(n), target_end(n),
          start_time(datetime_ns_array(n)), end_time(datetime_ns_array(n)),
          target_start_time(datetime_ns_array(n)), target_end_time(datetime_ns_array(n)) {}

    py::array_t<std::int32_t> ticker;
    py::array_t<std::int64_t> start_row;
    py::array_t<std::int64_t> end_row;
    py::array_t<std::int64_t> target_start;
    py::array_t<std::int64_t> target_end;
    py::array start_time;
    py::array end_time;
    py::array target_start_time;
    py::array target_end_time;

    /// The row columns, taken once for a loop that fills them window by window.
    struct RowColumns {
        std::int32_t* ticker;
        std::int64_t* start_row;
        std::int64_t* end_row;
        std::int64_t* target_start;
        std::int64_t* target_end;

        /// Window `i`: its ticker's code and its rows (-1 for a target it does not have).
        void set(py::ssize_t i, std::int32_t code, const vt::WindowMeta& w) const {
            ticker[i] = code;
            start_row[i] = w.start_row;
            end_row[i] = w.end_row;
            target_start[i] = w.target_start.value_or(-1);
            target_end[i] = w.target_end.value_or(-1);
        }
    };
    RowColumns row_columns() {
        return RowColumns{ticker.mutable_data(), start_row.mutable_data(), end_row.mutable_data(),
                          target_start.mutable_data(), target_end.mutable_data()};
    }

    /// Where the library writes the four time columns (NaT is its no_time).
    vt::WindowTimeColumns time_columns() {
        const auto column = [](py::array& a) {
            return static_cast<std::int64_t*>(a.mutable_data());
        };
        return vt::WindowTimeColumns{column(start_time), column(end_time),
                                     column(target_start_time), column(target_end_time)};
    }

    /// The dict meta_arrays() returns; `tickers` are the names the codes index.
    py::dict into_dict(py::list tickers) {
        py::dict columns;
        columns["ticker"] = std::move(ticker);
        columns["tickers"] = std::move(tickers);
        columns["start_row"] = std::move(start_row);
        columns["end_row"] = std::move(end_row);
        columns["target_start"] = std::move(target_start);
        columns["target_end"] = std::move(target_end);
        columns["start_time"] = std::move(start_time);
        columns["end_time"] = std::move(end_time);
        columns["target_start_time"] = std::move(target_start_time);
        columns["target_end_time"] = std::move(target_end_time);
        return columns;
    }
};

} // namespace quarnel_bindings
