#include "vantrel_internal/load_select.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <unordered_map>
#include <utility>

#include "vantrel/epoch_order.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/load_session.hpp"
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

namespace {

// A column of the window index sized for `n` windows, backed by huge pages where the kernel
// grants them: it is written once from end to end.
template <class T> void size_column(std::vector<T>& column, std::size_t n) {
    column.reserve(n);
    advise_huge_pages(column.data(), n * sizeof(T));
    column.resize(n);
}

// Reads and draws every ticker's windows into `slots` on the pool, counting the rows of the
// files read to date them.
void draw_every_ticker(const ManifestContent& manifest, const LoadOptions& options,
                       const Selection& selection, RunWatch& watch, ThreadPool& pool,
                       std::vector<TickerSelection>& slots) {
    pool.parallel_for(
        slots.size(),
        [&](std::uint64_t i) {
            if (watch.stop_requested()) {
                return;
            }
            TickerSelection& slot = slots[i];
            select_windows(manifest, static_cast<std::size_t>(i), options.percentage,
                           selection.seed, selection.csv_index, options.time_range, slot);
            // A time range has the CSV file read here, to date the windows.
            if (slot.frame) {
                watch.add_read(slot.frame->timestamps.size(), slot.csv_stamp.size);
                watch.add_done();
            } else if (slot.stored) {
                watch.add_read(slot.stored->row_count,
                               slot.stored->rows_file.size() + slot.stored->times_file.size());
                watch.add_done();
            }
        },
        [&watch] { watch.poll(); }, watch.interval());
}

// The offsets of each ticker's windows in the index, its inconsistency kept for the checks;
// fails with the first ticker's error, or when no window is left.
Status place_windows(std::vector<TickerSelection>& slots, bool time_range, Selection& selection) {
    const std::size_t ticker_count = slots.size();
    selection.offsets.assign(ticker_count + 1, 0);
    selection.inconsistencies.resize(ticker_count);
    std::size_t window_total = 0;
    for (std::size_t i = 0; i < ticker_count; ++i) {
        VANTREL_RETURN_NOT_OK(slots[i].error);
        selection.inconsistencies[i] = std::move(slots[i].inconsistency);
        selection.offsets[i] = window_total;
        window_total += slots[i].kept.size();
    }
    selection.offsets[ticker_count] = window_total;
    if (window_total == 0) {
        return no_windows_problem(time_range);
    }
    if (window_total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Status::failure(ErrorCode::InconsistentDataset,
                               "Number of windows exceeds supported range");
    }
    return {};
}

// The distinct tickers with kept windows, numbered in order of first appearance; a file already
// read to date the windows is handed on, not read again.
Status plan_tickers(const ManifestContent& manifest, std::vector<TickerSelection>& slots,
                    Selection& selection) {
    const std::size_t ticker_count = slots.size();
    selection.plan_of_entry.assign(ticker_count, npos);
    std::unordered_map<std::string, std::size_t> plan_of_ticker;
    for (std::size_t i = 0; i < ticker_count; ++i) {
        if (slots[i].kept.empty()) {
            continue;
        }
        const std::string& ticker = manifest.ticker_stats[i].ticker;
        const auto [found, inserted] = plan_of_ticker.emplace(ticker, selection.plans.size());
        if (inserted) {
            TickerPlan& plan = selection.plans.emplace_back();
            plan.ticker = ticker;
            if (slots[i].frame) {
                plan.frame = std::move(*slots[i].frame);
                plan.csv_stamp = slots[i].csv_stamp;
                plan.preloaded = true;
            }
            if (slots[i].stored) {
                plan.stored = std::move(slots[i].stored);
                plan.preloaded = true;
            }
        }
        selection.plan_of_entry[i] = found->second;
    }
    if (selection.plans.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Status::failure(ErrorCode::InconsistentDataset,
                               "Too many tickers for a window index");
    }
    return {};
}

// The index in load order: slots in order, within a slot in `order`. Each slot fills its own
// range and then frees its rows. The last rows are kept only for window files that are not the
// walk: a walk's windows end seq_length - 1 rows after they start.
void index_windows(WindowOrder order, ThreadPool& pool, std::vector<TickerSelection>& slots,
                   Selection& selection) {
    const std::size_t ticker_count = slots.size();
    const std::size_t window_total = selection.offsets[ticker_count];
    selection.walk.assign(ticker_count, 0);
    for (std::size_t i = 0; i < ticker_count; ++i) {
        selection.walk[i] = slots[i].is_walk;
    }
    const bool any_records =
        std::find(selection.walk.begin(), selection.walk.end(), false) != selection.walk.end();
    WindowIndex& index = selection.index;
    // The columns are sized (and zeroed) side by side on the pool.
    pool.parallel_for(4, [&](std::uint64_t column) {
        switch (column) {
        case 0:
            size_column(index.ticker, window_total);
            break;
        case 1:
            size_column(index.start_row, window_total);
            break;
        case 2:
            size_column(index.target_start, window_total);
            break;
        default:
            if (any_records) {
                selection.end_rows.resize(window_total);
            }
        }
    });
    pool.parallel_for(ticker_count, [&](std::uint64_t i) {
        TickerSelection& slot = slots[i];
        arrange_kept(order, slot, slot.kept);
        const auto begin = static_cast<std::ptrdiff_t>(selection.offsets[i]);
        const auto end = static_cast<std::ptrdiff_t>(selection.offsets[i + 1]);
        std::fill(index.ticker.begin() + begin, index.ticker.begin() + end,
                  static_cast<std::uint32_t>(selection.plan_of_entry[i]));
        std::size_t a = selection.offsets[i];
        for (const std::size_t position : slot.kept) {
            index.start_row[a] = slot.start_row(position);
            index.target_start[a] = slot.target_start(position);
            if (!slot.is_walk) {
                selection.end_rows[a] = slot.end_row(position);
            }
            ++a;
        }
        slot = TickerSelection{};
    });
}

} // namespace

Result<Selection> select_stage(const LoadSession& session, const LoadOptions& options,
                               RunWatch& watch) {
    VANTREL_RETURN_NOT_OK(options.Validate());
    const ManifestContent& manifest = session.manifest();
    if (std::vector<Status> problems = manifest_problems(manifest, false); !problems.empty()) {
        return std::move(problems.front());
    }
    Selection selection;
    // A dataset with a row store reads no CSV file.
    if (!manifest.store_rows) {
        selection.csv_index = index_csv_files(manifest.input_dir);
    }
    selection.seed = options.seed ? *options.seed : draw_seed();
    const std::size_t ticker_count = manifest.ticker_stats.size();
    std::vector<TickerSelection> slots(ticker_count);
    ThreadPool pool(options.thread_count);
    draw_every_ticker(manifest, options, selection, watch, pool, slots);
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return Status::failure(ErrorCode::Interrupted, load_interrupted);
    }
    VANTREL_RETURN_NOT_OK(place_windows(slots, options.time_range.has_value(), selection));
    VANTREL_RETURN_NOT_OK(plan_tickers(manifest, slots, selection));
    // Progress counts the manifest's tickers as their files are read, here with a time range,
    // else in the read stage; the tickers with no file to read are done now. (A slot's frame
    // stays engaged after its plan took the rows.)
    const auto read_here = std::count_if(slots.begin(), slots.end(), [](const TickerSelection& s) {
        return s.frame || s.read_store;
    });
    const auto read_later = std::count_if(selection.plans.begin(), selection.plans.end(),
                                          [](const TickerPlan& p) { return !p.preloaded; });
    watch.add_done(ticker_count - static_cast<std::size_t>(read_here + read_later));
    index_windows(options.order, pool, slots, selection);
    return Result<Selection>::success(std::move(selection));
}

} // namespace detail
} // namespace vantrel
