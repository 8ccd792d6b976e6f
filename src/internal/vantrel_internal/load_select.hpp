#pragma once

// The first step of a load, defined in src/loading/select.cpp: each ticker's window file read and
// checked against the manifest, its windows dated when a time range is given, and the kept
// windows drawn.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/csv_io.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel_internal/load_checks.hpp"
#include "vantrel_internal/load_ticker_rows.hpp"

namespace vantrel::detail {

/// The windows of one ticker_stats entry: every row of its file and the drawn positions kept.
struct TickerSelection {
    /// The records of the window file, unless `walk` describes them.
    std::vector<WindowRow> rows;
    /// A window file that holds exactly the window walk of its manifest entry is not decoded:
    /// window p starts at walk.first + p * walk.stride (read_walk_window_file).
    bool is_walk = false;
    WindowSequence walk;
    // With a time range: the ticker's file, read to date its rows, handed on to the copy.
    std::optional<CsvFrame> frame;
    // The size and modification time of that file as it was read.
    FileStamp csv_stamp;
    // With a time range and a row store: the ticker's mapped rows, read to date its windows and
    // handed on to the copy (null once handed on; `read_store` stays).
    std::shared_ptr<StoredRows> stored;
    bool read_store = false;
    std::vector<std::size_t> kept;
    Status error;
    // How the window file disagrees with the manifest, reported after the other checks.
    Status inconsistency;

    /// Windows of the file.
    std::size_t window_count() const {
        return is_walk ? static_cast<std::size_t>(walk.count) : rows.size();
    }
    /// First input row of window `p`.
    std::int64_t start_row(std::size_t p) const {
        return is_walk ? walk.first + static_cast<std::int64_t>(p) * walk.stride
                       : rows[p].start_row;
    }
    /// Last input row of window `p`, as its file records it.
    std::int64_t end_row(std::size_t p) const {
        return is_walk ? start_row(p) + walk.window_length - 1 : rows[p].end_row;
    }
    /// First target row of window `p`, or WindowIndex::no_target.
    std::int64_t target_start(std::size_t p) const {
        if (is_walk) {
            return walk.has_target ? start_row(p) + walk.target_offset : WindowIndex::no_target;
        }
        return rows[p].target_start.value_or(WindowIndex::no_target);
    }
};

/// Reads the window file of ticker_stats entry `position` into `slot`, checks it against the
/// manifest, keeps the windows inside `time_range` (reading the ticker's CSV file to date them)
/// and draws the kept positions: a `percentage` of the windows (at least one of a ticker that
/// has any), in an order that depends only on `seed` and the ticker's name.
void select_windows(const ManifestContent& manifest, std::size_t position, double percentage,
                    std::uint64_t seed, const CsvIndex& csv_index,
                    const std::optional<TimeRange>& time_range, TickerSelection& slot);

/// Arranges the drawn positions `kept` of `slot` by `order`: unchanged for Drawn, by start row
/// (ties by position) for Time.
void arrange_kept(WindowOrder order, const TickerSelection& slot, std::vector<std::size_t>& kept);

} // namespace vantrel::detail
