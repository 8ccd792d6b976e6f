#include "vantrel/dataset.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantrel_internal/load_fill.hpp"
#include "vantrel_internal/load_plan.hpp"
#include "vantrel_internal/load_profile.hpp"

namespace vantrel {

namespace {

// The load of `manifest` (directories found, tickers kept already) and its copy into tensors;
// `ticker_table` is the table of the manifest before its tickers were kept (or the options').
Result<Dataset> load_dataset(const ManifestContent& manifest, const LoadOptions& options,
                             LoadProfile* profile, std::vector<std::string> ticker_table) {
    Result<std::vector<std::string>> table =
        detail::load_ticker_table(options.ticker_table, std::move(ticker_table), manifest);
    if (!table.is_ok()) {
        return Result<Dataset>::failure(std::move(table.status));
    }
    RunWatch watch(options.control, manifest.ticker_stats.size());
    Result<Dataset> result;
    {
        Result<detail::LoadedWindows> windows =
            detail::load_windows(manifest, options, watch, profile);
        if (!windows.is_ok()) {
            return Result<Dataset>::failure(std::move(windows.status));
        }
        result = detail::fill_dataset(std::move(*windows.value), options.thread_count, watch,
                                      profile);
        if (!result.is_ok()) {
            return result;
        }
    }
    watch.poll();
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return Result<Dataset>::failure(ErrorCode::Interrupted, detail::load_interrupted);
    }
    Result<std::optional<StaticCovariates>> statics =
        dataset_static_covariates(manifest, *result.value, options.static_table);
    if (!statics.is_ok()) {
        return Result<Dataset>::failure(std::move(statics.status));
    }
    result.value->static_covariates = std::move(*statics.value);
    result.value->tickers = std::move(*table.value);
    return result;
}

} // namespace

LoadOptions load_options(double percentage, unsigned thread_count,
                         std::optional<std::uint64_t> seed, std::optional<TimeRange> time_range,
                         const RunControl& control, WindowOrder order) {
    LoadOptions options;
    options.percentage = percentage;
    options.seed = seed;
    options.time_range = std::move(time_range);
    options.shuffle = order == WindowOrder::Drawn;
    options.thread_count = thread_count;
    options.control = control;
    return options;
}

Result<Dataset> get_dataset(const ManifestContent& manifest, const LoadOptions& options) {
    Result<std::optional<ManifestContent>> found =
        detail::manifest_to_load(manifest, options.tickers);
    if (!found.is_ok()) {
        return Result<Dataset>::failure(std::move(found.status));
    }
    return load_dataset(*found.value ? **found.value : manifest, options, nullptr,
                        ticker_code_table(manifest));
}

Result<Dataset> get_dataset(const std::filesystem::path& manifest_path,
                            const LoadOptions& options) {
    std::vector<std::string> ticker_table;
    Result<ManifestContent> read =
        detail::read_manifest_to_load(manifest_path, options.tickers, &ticker_table);
    if (!read.is_ok()) {
        return Result<Dataset>::failure(std::move(read.status));
    }
    return load_dataset(*read.value, options, nullptr, std::move(ticker_table));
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

Result<Dataset> get_dataset_profiled(const ManifestContent& manifest, double percentage,
                                     unsigned thread_count, std::optional<std::uint64_t> seed,
                                     LoadProfile* profile, std::optional<TimeRange> time_range,
                                     const RunControl& control, WindowOrder order) {
    return load_dataset(manifest,
                        load_options(percentage, thread_count, seed, time_range, control, order),
                        profile, ticker_code_table(manifest));
}

Result<std::optional<StaticCovariates>>
dataset_static_covariates(const ManifestContent& manifest, const Dataset& dataset,
                          const StaticTable* replacement) {
    using R = Result<std::optional<StaticCovariates>>;
    if (!has_static_covariates(manifest)) {
        return R::success(std::nullopt);
    }
    // One encoded row per distinct ticker, then one per window by its ticker's row.
    std::vector<std::string> tickers;
    std::unordered_map<std::string_view, std::uint32_t> row_of;
    std::vector<std::uint32_t> rows(dataset.meta.size());
    std::string_view previous;
    std::uint32_t previous_row = 0;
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
    Result<StaticCovariates> table = encode_static_covariates(manifest, tickers, replacement);
    if (!table.is_ok()) {
        return R::failure(std::move(table.status));
    }
    return R::success(gather_static_covariates(*table.value, rows.data(), rows.size()));
}

std::vector<std::string> ticker_code_table(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool is_ticker_code_table(const std::vector<std::string>& table) {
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

std::int32_t ticker_code(const std::vector<std::string>& table, std::string_view name) {
    const auto found = std::lower_bound(table.begin(), table.end(), name,
                                        [](const std::string& a, std::string_view b) { return a < b; });
    return found != table.end() && *found == name
               ? static_cast<std::int32_t>(found - table.begin())
               : -1;
}

std::string ticker_table_problem(const std::vector<std::string>& table,
                                 const ManifestContent& manifest) {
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
            previous_code = ticker_code(table, name);
        }
        codes[a] = previous_code;
    }
    return table;
}

void window_times(const Dataset& dataset, const WindowTimeColumns& out) {
    std::unordered_map<std::string_view, const std::vector<std::int64_t>*> times_of;
    times_of.reserve(dataset.times.size());
    for (const TickerTimes& times : dataset.times) {
        times_of.try_emplace(times.ticker, &times.timestamps);
    }
    static const std::vector<std::int64_t> unknown;
    // Windows of one ticker mostly come together, so the previous window's ticker settles most
    // lookups.
    std::string_view previous;
    const std::vector<std::int64_t>* timestamps = nullptr;
    for (std::size_t a = 0; a < dataset.meta.size(); ++a) {
        const WindowMeta& w = dataset.meta[a];
        if (timestamps == nullptr || w.ticker != previous) {
            const auto found = times_of.find(w.ticker);
            timestamps = found != times_of.end() ? found->second : &unknown;
            previous = w.ticker;
        }
        detail::write_window_times(*timestamps, w, out, a);
    }
}

} // namespace vantrel
