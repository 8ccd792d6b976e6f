/*
 * Builds a Dataset from a manifest or manifest path, and maps each window's ticker to codes,
 * covariate rows and timestamps. Loading opens a session, resolves the ticker code table, loads
 * the windows, copies them into tensors, checks once more for a stop request, and only then
 * encodes static covariates and attaches the code table. A ticker code table is a strictly
 * increasing list of names, and a ticker's code is its index in that list. The per-window lookups
 * remember the previous window's ticker, because windows of one ticker mostly come together.
 */
#include "vantrel/dataset.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantrel_internal/load_fill.hpp"
#include "vantrel_internal/load_profile.hpp"
#include "vantrel_internal/load_session.hpp"

namespace vantrel {

namespace {

// get_dataset over an opened session: the load's stages, the windows copied into tensors, the
// static covariates of their tickers.
Result<Dataset> load_dataset(const detail::LoadSession& session, const LoadOptions& options,
                             LoadProfile* profile) {
    const ManifestContent& manifest = session.manifest();
    // Resolved before any window is loaded, so a failing ticker table costs no loading work.
    VANTREL_ASSIGN_OR_RETURN(std::vector<std::string> table,
                             detail::session_code_table(session, options.ticker_table));
    RunWatch watch(options.control, manifest.ticker_stats.size());
    Dataset dataset;
    {
        // The block ends the life of windows, whose ticker data fill_dataset partly moves out,
        // before the covariate step runs.
        VANTREL_ASSIGN_OR_RETURN(detail::LoadedWindows windows,
                                 detail::load_windows(session, options, watch, profile));
        VANTREL_ASSIGN_OR_RETURN(
            dataset,
            detail::fill_dataset(std::move(windows), options.thread_count, watch, profile));
    }
    // A stop requested during the last stage would otherwise go unnoticed. A stored watch error is
    // rethrown first, and only without one is Interrupted returned.
    watch.poll();
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return Status::failure(ErrorCode::Interrupted, detail::load_interrupted);
    }
    // This must follow the fill, because the covariate rows follow dataset.meta, which
    // fill_dataset writes.
    VANTREL_ASSIGN_OR_RETURN(dataset.static_covariates,
                             dataset_static_covariates(manifest, dataset, options.static_table));
    dataset.tickers = std::move(table);
    return Result<Dataset>::success(std::move(dataset));
}

// The ManifestContent and path overloads both end here, and the type of the source picks the
// open_load_session overload.
template <class Source>
Result<Dataset> get_dataset_of(const Source& source, const LoadOptions& options,
                               LoadProfile* profile) {
    VANTREL_ASSIGN_OR_RETURN(detail::LoadSession session,
                             detail::open_load_session(source, options.tickers));
    return load_dataset(session, options, profile);
}

} // namespace

// Only these fields are set: ticker_table, static_table and tickers keep their LoadOptions
// defaults.
LoadOptions load_options(double percentage, unsigned thread_count,
                         std::optional<std::uint64_t> seed, std::optional<TimeRange> time_range,
                         const RunControl& control, WindowOrder order) {
    LoadOptions options;
    options.percentage = percentage;
    options.seed = seed;
    options.time_range = std::move(time_range);
    options.order = order;
    options.thread_count = thread_count;
    options.control = control;
    return options;
}

Result<Dataset> get_dataset(const ManifestContent& manifest, const LoadOptions& options) {
    // A null profile means fill_dataset records no timing.
    return get_dataset_of(manifest, options, nullptr);
}

Result<Dataset> get_dataset(const std::filesystem::path& manifest_path,
                            const LoadOptions& options) {
    return get_dataset_of(manifest_path, options, nullptr);
}

Result<Dataset> get_dataset(const ManifestContent& manifest, double percentage,
                            unsigned thread_count, std::optional<std::uint64_t> seed,
                            std::optional<TimeRange> time_range, const RunControl& control,
                            WindowOrder order) {
    return get_dataset(manifest,
                       load_options(percentage, thread_count, seed, time_range, control, order));
}

Result<Dataset> get_dataset(const std::filesystem::path& manifest_path, double percentage,
                            unsigned thread_count, std::optional<std::uint64_t> seed,
                            std::optional<TimeRange> time_range, const RunControl& control,
                            WindowOrder order) {
    return get_dataset(manifest_path,
                       load_options(percentage, thread_count, seed, time_range, control, order));
}

// This is the only public entry that takes a profile, and a null one is accepted.
Result<Dataset> get_dataset_profiled(const ManifestContent& manifest, double percentage,
                                     unsigned thread_count, std::optional<std::uint64_t> seed,
                                     LoadProfile* profile, std::optional<TimeRange> time_range,
                                     const RunControl& control, WindowOrder order) {
    return get_dataset_of(manifest,
                          load_options(percentage, thread_count, seed, time_range, control, order),
                          profile);
}

Result<std::optional<StaticCovariates>>
dataset_static_covariates(const ManifestContent& manifest, const Dataset& dataset,
                          const StaticTable* replacement) {
    using R = Result<std::optional<StaticCovariates>>;
    if (!has_static_covariates(manifest)) {
        // A manifest without static covariates gives success holding nullopt rather than a
        // failure.
        return R::success(std::nullopt);
    }
    // One encoded row per distinct ticker, then one per window by its ticker's row.
    std::vector<std::string> tickers;
    // The keys view the ticker strings inside dataset.meta, so they stay valid for this call.
    std::unordered_map<std::string_view, std::uint32_t> row_of;
    std::vector<std::uint32_t> rows(dataset.meta.size());
    std::string_view previous;
    std::uint32_t previous_row = 0;
    // Example: window tickers A, A, B, A give tickers [A, B] and rows [0, 0, 1, 0]. The repeat of
    // A after B finds its existing row through row_of, so it is not encoded twice.
    for (std::size_t a = 0; a < dataset.meta.size(); ++a) {
        const std::string_view name = dataset.meta[a].ticker;
        if (a == 0 || name != previous) {
            const auto [it, added] =
                row_of.try_emplace(name, static_cast<std::uint32_t>(tickers.size()));
            if (added) {
                tickers.emplace_back(name);
            }
            previous = name;
            previous_row = it->second;
        }
        rows[a] = previous_row;
    }
    // Encoding happens once per distinct ticker, and the gather then expands one row per window.
    VANTREL_ASSIGN_OR_RETURN(StaticCovariates table,
                             encode_static_covariates(manifest, tickers, replacement));
    return R::success(gather_static_covariates(table, rows.data(), rows.size()));
}

// Sorting and then removing adjacent duplicates gives the code table. Example: ["b", "a", "b"]
// becomes ["a", "b"], so "a" has code 0 and "b" has code 1.
std::vector<std::string> ticker_code_table(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool is_ticker_code_table(const std::vector<std::string>& table) {
    // greater_equal finds the first pair whose left name is not below its right one, so only a
    // strictly increasing table passes. An empty or one-name table always passes.
    return std::adjacent_find(table.begin(), table.end(), std::greater_equal<>()) == table.end();
}

std::vector<std::string> ticker_code_table(const ManifestContent& manifest) {
    std::vector<std::string> names;
    names.reserve(manifest.ticker_stats.size());
    for (const TickerStats& stats : manifest.ticker_stats) {
        names.push_back(stats.ticker);
    }
    return ticker_code_table(std::move(names));
}

// The binary search assumes a sorted table. Example: with table [a, b], "b" gives 1 and "c" gives
// -1.
std::int32_t ticker_code(const std::vector<std::string>& table, std::string_view name) {
    const auto found = std::lower_bound(table.begin(), table.end(), name,
                                        [](const std::string& a, std::string_view b) { return a < b; });
    return found != table.end() && *found == name
               ? static_cast<std::int32_t>(found - table.begin())
               : -1;
}

std::string ticker_table_problem(const std::vector<std::string>& table,
                                 const ManifestContent& manifest) {
    // An empty return string means the table is valid and covers every manifest ticker.
    if (!is_ticker_code_table(table)) {
        return "The ticker code table must list distinct names in sorted order";
    }
    for (const TickerStats& stats : manifest.ticker_stats) {
        if (ticker_code(table, stats.ticker) < 0) {
            return "The ticker code table lacks ticker " + stats.ticker;
        }
    }
    return {};
}

// codes must have room for dataset.meta.size() entries. When the dataset carries no table, one is
// built from the window tickers, and the table actually used is returned so the codes can be
// decoded.
std::vector<std::string> window_ticker_codes(const Dataset& dataset, std::int32_t* codes) {
    std::vector<std::string> table = dataset.tickers;
    if (table.empty()) {
        for (const WindowMeta& w : dataset.meta) {
            table.push_back(w.ticker);
        }
        table = ticker_code_table(std::move(table));
    }
    // Windows of one ticker mostly come together, so the previous window's name settles most
    // lookups.
    std::string_view previous;
    std::int32_t previous_code = -1;
    for (std::size_t a = 0; a < dataset.meta.size(); ++a) {
        const std::string_view name = dataset.meta[a].ticker;
        if (a == 0 || name != previous) {
            previous = name;
            // A name missing from a given table gets code -1 for all of its windows.
            previous_code = ticker_code(table, name);
        }
        codes[a] = previous_code;
    }
    return table;
}

void window_times(const Dataset& dataset, const WindowTimeColumns& out) {
    // The map holds pointers into dataset.times, so it is valid only while the dataset is
    // unchanged.
    std::unordered_map<std::string_view, const std::vector<std::int64_t>*> times_of;
    times_of.reserve(dataset.times.size());
    for (const TickerTimes& times : dataset.times) {
        times_of.try_emplace(times.ticker, &times.timestamps);
    }
    // A window whose ticker has no times entry is written against this empty vector.
    static const std::vector<std::int64_t> unknown;
    // Windows of one ticker mostly come together, so the previous window's ticker settles most
    // lookups.
    std::string_view previous;
    const std::vector<std::int64_t>* timestamps = nullptr;
    for (std::size_t a = 0; a < dataset.meta.size(); ++a) {
        const WindowMeta& w = dataset.meta[a];
        // A null pointer forces a lookup on the first window, even when its ticker equals the
        // empty previous view.
        if (timestamps == nullptr || w.ticker != previous) {
            const auto found = times_of.find(w.ticker);
            timestamps = found != times_of.end() ? found->second : &unknown;
            previous = w.ticker;
        }
        detail::write_window_times(*timestamps, w, out, a);
    }
}

} // namespace vantrel
