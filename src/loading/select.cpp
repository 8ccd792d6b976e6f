#include "vantrel_internal/load_select.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <span>
#include <utility>

#include "vantrel/epoch_order.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/load_ticker_rows.hpp"

namespace vantrel {

std::uint64_t draw_seed() {
    std::random_device device("default");
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

namespace detail {

static std::size_t kept_count(std::size_t n, double percentage) {
    const double wanted = std::ceil(static_cast<double>(n) * percentage);
    std::size_t keep = wanted >= static_cast<double>(n) ? n : static_cast<std::size_t>(wanted);
    if (keep == 0 && n > 0) {
        keep = percentage > 0.0 ? 1 : 0;
    }
    return keep;
}

// Each ticker's generator depends only on the seed and the ticker's name: not on the thread
// count, nor on where the ticker stands in the manifest, so a load of some tickers draws each of
// them the subset and order a load of all draws it. Its draws are the epoch order's (a 64-bit
// Mersenne Twister and an unbiased bounded draw), which every standard library gives alike.
static std::mt19937_64 selection_generator(std::uint64_t seed, const std::string& ticker) {
    return epoch_generator(seed, content_checksum(ticker.data(), ticker.size()));
}

// Keeps the windows whose input rows and target rows all have timestamps in `range`. Rows are in
// time order, so a window's first and last rows decide. A window that names rows outside the
// file stays, for the window checks to report.
static void keep_windows_in_range(const TimeRange& range,
                                  std::span<const std::int64_t> timestamps, bool has_target,
                                  std::vector<WindowRow>& rows) {
    const auto row_count = static_cast<std::int64_t>(timestamps.size());
    std::erase_if(rows, [&](const WindowRow& w) {
        std::int64_t first = w.start_row;
        std::int64_t last = w.end_row;
        if (has_target && w.target_start && w.target_end && *w.target_end > *w.target_start) {
            first = std::min(first, *w.target_start);
            last = std::max(last, *w.target_end - 1);
        }
        if (first < 0 || last >= row_count || first > last) {
            return false;
        }
        const auto begins = static_cast<std::size_t>(first);
        const auto ends = static_cast<std::size_t>(last);
        return (range.start && timestamps[begins] < *range.start) ||
               (range.end && timestamps[ends] >= *range.end);
    });
}

void select_windows(const ManifestContent& manifest, std::size_t position, double percentage,
                    std::uint64_t seed, const CsvIndex& csv_index,
                    const std::optional<TimeRange>& time_range, TickerSelection& slot) {
    const TickerStats& stats = manifest.ticker_stats[position];
    // Without a time range every window of the file is drawn from: a file that is the walk
    // itself needs no record decoded. Any other file is read and checked record by record.
    slot.is_walk = !time_range &&
                   read_walk_window_file(manifest, stats, slot.walk, slot.inconsistency);
    if (!slot.is_walk) {
        std::uint64_t checksum = 0;
        slot.error = read_window_file(manifest, stats, slot.rows, checksum);
        if (!slot.error.ok()) {
            return;
        }
        // Every record, before any is dropped: the file must be the one the manifest describes.
        slot.inconsistency = window_file_problem(manifest, stats, slot.rows, checksum);
    }
    if (time_range && manifest.store_rows) {
        slot.read_store = true;
        slot.error = read_ticker_store(manifest, stats.ticker, slot.stored);
        // Every row's time dates the windows.
        if (slot.error.ok()) {
            slot.error = stored_times_problem(*slot.stored);
        }
        if (!slot.error.ok()) {
            slot.rows.clear();
            return;
        }
        keep_windows_in_range(*time_range,
                              std::span<const std::int64_t>(slot.stored->times,
                                                            slot.stored->row_count),
                              has_target(manifest), slot.rows);
    } else if (time_range) {
        CsvFrame& frame = slot.frame.emplace();
        slot.error = read_ticker_frame(manifest, csv_index, stats.ticker, frame, slot.csv_stamp);
        if (!slot.error.ok()) {
            slot.rows.clear();
            return;
        }
        keep_windows_in_range(*time_range, frame.timestamps, has_target(manifest),
                              slot.rows);
    }
    const std::size_t n = slot.window_count();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937_64 generator = selection_generator(seed, stats.ticker);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        std::swap(order[i], order[i + bounded_draw(generator, n - i)]);
    }
    order.resize(kept_count(n, percentage));
    slot.kept = std::move(order);
}

void arrange_kept(WindowOrder order, const TickerSelection& slot, std::vector<std::size_t>& kept) {
    if (order != WindowOrder::Time) {
        return;
    }
    // The walk's windows start in position order, a stride apart.
    if (slot.is_walk) {
        std::sort(kept.begin(), kept.end());
        return;
    }
    const std::vector<WindowRow>& rows = slot.rows;
    std::sort(kept.begin(), kept.end(), [&rows](std::size_t a, std::size_t b) {
        return rows[a].start_row != rows[b].start_row ? rows[a].start_row < rows[b].start_row
                                                      : a < b;
    });
}

} // namespace detail
} // namespace vantrel
