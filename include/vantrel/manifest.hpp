#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/status.hpp"
#include "vantrel/ticker_stats.hpp"

namespace vantrel {

namespace detail {
class StagedWrites;
}

/// The build's inventory (vantrel/catalog.hpp); the build pipeline defines the manifest members
/// that read it, so the manifest itself stays free of the pipeline.
class Catalog;

/// Everything manifest.json records about one built dataset.
struct ManifestContent {
    std::int32_t version = 1;
    std::uint64_t seq_length = 0;
    std::uint64_t future_horizon = 0;
    std::vector<std::string> feature_columns;
    std::optional<std::string> target_column;
    TimeMode time_mode = TimeMode::UTC_NS;
    bool row_major = false;
    ScalerKind scaler_kind = ScalerKind::None;
    std::uint64_t total_tickers = 0;
    std::uint64_t total_windows = 0;
    std::uint64_t total_input_rows = 0;
    std::vector<TickerStats> ticker_stats;
    std::unordered_map<std::string, std::uint64_t> ticker_index;
    std::filesystem::path input_dir;
    std::filesystem::path output_dir;
    // Stamped by Manifest::write_to_file, which is const otherwise.
    mutable std::string build_timestamp;
    /// Where the stored target rows lie; a manifest that does not record it was built with
    /// targets from each window's first row.
    TargetAlignment target_alignment = TargetAlignment::WindowStart;
    /// The bound below which the scalers were fitted, when the build had one (nanoseconds).
    std::optional<std::int64_t> fit_end;
    /// The input directory as an absolute path at build time (empty when not recorded).
    std::filesystem::path input_dir_absolute;
    /// The explicit layout of the date cells, and the timestamp column's header, when the
    /// build had them; a load reads the CSV files the same way.
    std::optional<std::string> date_format;
    std::optional<std::string> date_column;
    /// Tickers a build left out because they failed (on_error "skip"), with the reason, in
    /// catalog order.
    std::vector<std::pair<std::string, std::string>> skipped_tickers;
    /// Where the rows came from when not from the CSV files of input_dir: "table" for a build
    /// from tables in memory (build_dataset_from_frames). Unset for a CSV build.
    std::optional<std::string> source;
    /// Whether the build wrote a row store (vantrel/row_store.hpp): loads read each ticker's
    /// rows from it and need no CSV file. Recorded only when true.
    bool store_rows = false;
    /// The value columns of the row store's rows files, in order; empty without a store.
    std::vector<std::string> store_columns;
    /// The build kept every `window_stride`-th window, counted back from each ticker's newest; a
    /// manifest that does not record it kept every window.
    std::int64_t window_stride = 1;
    /// When set, the build left out every window that spans two consecutive rows further apart
    /// than this (nanoseconds); the stride then counts among the windows left in.
    std::optional<std::int64_t> max_gap;
    /// The columns whose scalers are of their own kind rather than scaler_kind, by name; empty
    /// when every column has scaler_kind (and then not recorded).
    std::map<std::string, ScalerKind> column_scaler_kinds;
    /// Several target columns, in the order of Y's last axis, when the build had them
    /// (target_column is then unset); not recorded otherwise.
    std::vector<std::string> target_columns;
    /// Whether Y holds the targets scaled by their columns' scalers; recorded only when true.
    bool scale_targets = false;
    /// The columns known ahead, after the features on X's last axis and in X_future; not
    /// recorded when there are none.
    std::vector<std::string> known_columns;
    /// The calendar features after them, by name, and the offset from UTC they read the times
    /// at (recorded only when not 0).
    std::vector<std::string> calendar;
    std::int64_t utc_offset_minutes = 0;
    /// Per-ticker attributes (vantrel/static_covariates.hpp), recorded only when the build had a
    /// static table: its numeric columns with the mean and standard deviation of the standard
    /// scaler fitted across the table's rows, and its text columns with their sorted
    /// vocabularies (category k of a vocabulary has code k + 1; 0 is unknown or missing). Each
    /// ticker's own values are in its TickerStats::static_values.
    std::vector<std::string> static_real_columns;
    std::vector<double> static_real_mean;
    std::vector<double> static_real_std;
    std::vector<std::string> static_categorical_columns;
    std::map<std::string, std::vector<std::string>> static_vocabularies;
    /// The build's missing-value and duplicate-time policies (DatasetConfig::missing and
    /// ::duplicates); a load of CSV rows applies them again. Recorded only when not "keep".
    std::string missing = "keep";
    std::string duplicates = "keep";
    /// Set by a build that wrote no manifest (a shard): the id in the names of the files it
    /// staged for merge_manifests ("<file>.shard-<id>"), which moves them into place. Empty
    /// otherwise, and in every manifest a merge or a whole build writes.
    std::string shard_id;

    /// Rebuilds ticker_index from ticker_stats; the first of duplicate names wins.
    void build_ticker_index();
    /// The stats that ticker_index records for exactly `ticker`, or null.
    const TickerStats* find_stats(const std::string& ticker) const;
};

/// The manifest's target columns, in the order of Y's last axis.
inline std::vector<std::string> target_names(const ManifestContent& content) {
    return target_names(content.target_column, content.target_columns);
}

/// The value columns of X's last axis that come from the rows: the features, then the known
/// columns.
inline std::vector<std::string> input_columns(const ManifestContent& content) {
    return input_columns(content.feature_columns, content.known_columns);
}

/// Whether the build left windows of the walk out by what their rows hold (a max_gap, or the
/// "drop_windows" missing-value policy): the window files then list the windows kept.
inline bool windows_filtered(const ManifestContent& content) {
    return content.max_gap.has_value() || content.missing == "drop_windows";
}

/// Whether the manifest names any target column.
inline bool has_target(const ManifestContent& content) {
    return content.target_column.has_value() || !content.target_columns.empty();
}

/// Sets total_windows and total_input_rows to the sums of the tickers' windows_created and
/// processed_rows.
void sum_ticker_totals(ManifestContent& content);

/// The (ticker, column) pairs whose scaler was fitted on no finite value: columns entirely empty
/// or unparseable ("$12", "1,234.5"), or without a value before the fit bound.
std::vector<std::pair<std::string, std::string>>
columns_without_values(const ManifestContent& content);

/// The fewest rows a ticker needs for one window of the walk: seq_length plus the future
/// horizon's rows.
std::uint64_t rows_for_one_window(const ManifestContent& content);

/// The tickers the build gave no window, each as "DDD: 3 rows, 5 needed", or, for a ticker with
/// enough rows whose every window was left out, "DDD: 300 rows, every window left out for gaps
/// or missing values"; in ticker order.
std::vector<std::string> tickers_without_windows(const ManifestContent& content);

/// What the manifest records about the data's quality, one line each, for `quarnel info` and
/// `quarnel verify` (facts, not problems): missing values by column, rows of equal times kept,
/// rows and windows the policies dropped, tickers without a window. Empty for clean data.
std::vector<std::string> data_quality_facts(const ManifestContent& content);

/// A dataset manifest with its JSON document and its file.
class Manifest {
public:
    ManifestContent content;

    /// An empty manifest (version 1, everything else empty).
    Manifest() = default;
    /// A manifest populated from a finished build.
    Manifest(const DatasetConfig& config, const Catalog& catalog);

    /// Fills the content from the build configuration and the catalog's statistics.
    void populate(const DatasetConfig& config, const Catalog& catalog);
    /// Fills the content from the build configuration, the per-ticker statistics in catalog
    /// order and the number of tickers the build discovered; the totals are sums over `stats`.
    void populate(const DatasetConfig& config, const std::vector<TickerStats>& stats,
                  std::uint64_t ticker_count);

    /// The text of manifest.json for the content (4-space indentation, keys in byte order).
    std::string to_json() const;
    /// Parses a manifest document; InconsistentDataset saying what is wrong with it otherwise.
    static Result<Manifest> parse(const std::string& text);
    /// parse; absent with `error` set on failure.
    static std::optional<Manifest> from_json(const std::string& text, std::string& error);

    /// Stamps the build time and writes the document to `path`; with `staged`, only to its
    /// temporary file, which `staged` syncs and moves into place with the window files of the
    /// same build at its commit. IO when it cannot be written.
    Status write_file(const std::filesystem::path& path,
                      detail::StagedWrites* staged = nullptr) const;
    /// write_file; false with `error` set.
    bool write_to_file(const std::filesystem::path& path, std::string& error) const;
    /// write_file with `staged`; false with `error` set.
    bool write_to_file(const std::filesystem::path& path, std::string& error,
                       detail::StagedWrites* staged) const;
    /// Reads and parses the manifest file at `path`.
    static Result<Manifest> read_from_file(const std::filesystem::path& path);
};

} // namespace vantrel
