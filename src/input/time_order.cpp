#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vantrel/csv_io.hpp"

namespace vantrel {

namespace {

// A row's timestamp with its position in the file; ordering by both is the stable order.
struct RowKey {
    std::int64_t timestamp;
    std::size_t row;
};

// The stable order of timestamps that never increase: the runs of equal timestamps from the
// last to the first, each run's rows in file order. Newest-first files take this path, with no
// sort at all.
void keys_of_non_increasing(const std::vector<std::int64_t>& timestamps,
                            std::vector<RowKey>& keys) {
    std::size_t out = 0;
    for (std::size_t end = timestamps.size(); end > 0;) {
        const std::int64_t value = timestamps[end - 1];
        std::size_t begin = end - 1;
        while (begin > 0 && timestamps[begin - 1] == value) --begin;
        for (std::size_t row = begin; row < end; ++row) keys[out++] = RowKey{value, row};
        end = begin;
    }
}

} // namespace

TimeOrder order_rows_by_time(CsvFrame& frame, std::vector<std::uint64_t>* file_rows) {
    std::vector<std::int64_t>& timestamps = frame.timestamps;
    const std::size_t n = timestamps.size();
    for (const std::vector<double>& column : frame.columns) {
        if (column.size() != n) {
            throw std::invalid_argument(
                "order_rows_by_time: a value column's length differs from the timestamps'");
        }
    }

    // The common case: already in order. One pass, counting equal neighbours on the way.
    TimeOrder result;
    std::size_t i = 1;
    for (; i < n; ++i) {
        if (timestamps[i] < timestamps[i - 1]) break;
        result.duplicate_timestamps += timestamps[i] == timestamps[i - 1] ? 1 : 0;
    }
    if (file_rows != nullptr) file_rows->clear();
    if (i >= n) return result;
    result.reordered = true;

    std::vector<RowKey> keys(n);
    const auto later = [](std::int64_t a, std::int64_t b) { return a > b; };
    if (std::is_sorted(timestamps.begin(), timestamps.end(), later)) {
        keys_of_non_increasing(timestamps, keys);
    } else {
        for (std::size_t row = 0; row < n; ++row) keys[row] = RowKey{timestamps[row], row};
        // The row number breaks ties, so the unstable sort gives the stable order.
        std::sort(keys.begin(), keys.end(), [](const RowKey& a, const RowKey& b) {
            return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.row < b.row;
        });
    }

    result.duplicate_timestamps = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0 && keys[k].timestamp == keys[k - 1].timestamp) ++result.duplicate_timestamps;
        timestamps[k] = keys[k].timestamp;
    }
    if (file_rows != nullptr) {
        file_rows->resize(n);
        for (std::size_t k = 0; k < n; ++k) (*file_rows)[k] = keys[k].row;
    }
    // One scratch column for all: gather into it, then swap it in; the old column's storage
    // becomes the scratch for the next one.
    std::vector<double> scratch(n);
    for (std::vector<double>& column : frame.columns) {
        for (std::size_t k = 0; k < n; ++k) scratch[k] = column[keys[k].row];
        column.swap(scratch);
    }
    return result;
}

} // namespace vantrel
