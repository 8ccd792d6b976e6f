#include "vantrel/manifest.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <iomanip>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "vantrel/scaler_json.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel {

namespace fs = std::filesystem;
using json = nlohmann::json;

void ManifestContent::build_ticker_index() {
    ticker_index.clear();
    ticker_index.reserve(ticker_stats.size());
    for (std::size_t i = 0; i < ticker_stats.size(); ++i) {
        ticker_index.emplace(ticker_stats[i].ticker, static_cast<std::uint64_t>(i));
    }
}

const TickerStats* ManifestContent::find_stats(const std::string& ticker) const {
    const auto it = ticker_index.find(ticker);
    if (it == ticker_index.end() || it->second >= ticker_stats.size()) {
        return nullptr;
    }
    return &ticker_stats[static_cast<std::size_t>(it->second)];
}

void Manifest::populate(const DatasetConfig& config, const std::vector<TickerStats>& stats,
                        std::uint64_t ticker_count) {
    content.seq_length = config.seq_length;
    content.future_horizon = config.future_horizon;
    content.feature_columns = config.feature_columns;
    content.target_column = config.target_column;
    content.time_mode = config.time_mode;
    content.row_major = config.row_major;
    content.scaler_kind = config.scaler_kind;
    content.total_tickers = ticker_count;
    content.total_windows = 0;
    content.total_input_rows = 0;
    for (const TickerStats& ticker : stats) {
        content.total_windows += ticker.windows_created;
        content.total_input_rows += ticker.processed_rows;
    }
    content.ticker_stats = stats;
    content.input_dir = config.input_dir;
    content.output_dir = config.output_dir;
    content.target_alignment = config.target_alignment;
    content.fit_end = config.fit_end;
    content.date_format = config.date_format;
    content.date_column = config.date_column;
    std::error_code ec;
    content.input_dir_absolute = fs::absolute(config.input_dir, ec);
    content.build_ticker_index();
}

std::vector<std::pair<std::string, std::string>>
columns_without_values(const ManifestContent& content) {
    std::vector<std::pair<std::string, std::string>> empty;
    for (const TickerStats& ticker : content.ticker_stats) {
        for (const FeatureScalerParams& feature : ticker.feature_scalers) {
            if (feature.params.stats.n_samples == 0) {
                empty.emplace_back(ticker.ticker, feature.feature);
            }
        }
    }
    return empty;
}

namespace {

json ticker_stats_to_json(const TickerStats& stats) {
    json scalers = json::array();
    for (const FeatureScalerParams& feature : stats.feature_scalers) {
        scalers.push_back(
            json{{"feature", feature.feature}, {"params", scaler_params_to_json(feature.params)}});
    }
    json out = json::object();
    out["feature_scalers"] = std::move(scalers);
    out["input_rows"] = stats.input_rows;
    out["processed_rows"] = stats.processed_rows;
    out["scaler_kind"] = scaler_kind_to_string(stats.scaler_kind);
    out["ticker"] = stats.ticker;
    out["was_sorted"] = stats.was_sorted;
    out["duplicate_timestamps"] = stats.duplicate_timestamps;
    out["windows_created"] = stats.windows_created;
    // The CSV file the ticker was built from, so a load can tell when it changed since.
    if (stats.csv_size) {
        out["csv_size"] = *stats.csv_size;
    }
    if (stats.csv_mtime_ns) {
        out["csv_mtime_ns"] = *stats.csv_mtime_ns;
    }
    if (stats.window_checksum) {
        out["window_checksum"] = *stats.window_checksum;
    }
    if (stats.first_time) {
        out["first_time"] = *stats.first_time;
    }
    if (stats.last_time) {
        out["last_time"] = *stats.last_time;
    }
    // Only tickers that had such cells carry these, so that clean data writes what it did.
    if (!stats.unparseable_cells.empty()) {
        out["unparseable_cells"] = stats.unparseable_cells;
        out["first_unparseable"] = stats.first_unparseable;
    }
    return out;
}

TickerStats ticker_stats_from_json(const json& element, ScalerKind manifest_kind) {
    TickerStats stats;
    stats.ticker = element.at("ticker").get<std::string>();
    stats.input_rows = json_to_uint64(element.at("input_rows"), "input_rows");
    stats.processed_rows = element.contains("processed_rows")
                               ? json_to_uint64(element.at("processed_rows"), "processed_rows")
                               : stats.input_rows;
    stats.windows_created = json_to_uint64(element.at("windows_created"), "windows_created");
    stats.was_sorted = element.at("was_sorted").get<bool>();
    if (element.contains("duplicate_timestamps")) {
        stats.duplicate_timestamps =
            json_to_uint64(element.at("duplicate_timestamps"), "duplicate_timestamps");
    }
    if (element.contains("csv_size")) {
        stats.csv_size = json_to_uint64(element.at("csv_size"), "csv_size");
    }
    if (element.contains("csv_mtime_ns")) {
        stats.csv_mtime_ns = json_to_int64(element.at("csv_mtime_ns"), "csv_mtime_ns");
    }
    if (element.contains("window_checksum")) {
        stats.window_checksum = json_to_uint64(element.at("window_checksum"), "window_checksum");
    }
    if (element.contains("first_time")) {
        stats.first_time = json_to_int64(element.at("first_time"), "first_time");
    }
    if (element.contains("last_time")) {
        stats.last_time = json_to_int64(element.at("last_time"), "last_time");
    }
    if (element.contains("unparseable_cells")) {
        for (const auto& [column, count] : element.at("unparseable_cells").items()) {
            stats.unparseable_cells[column] = json_to_uint64(count, "unparseable_cells");
        }
    }
    if (element.contains("first_unparseable")) {
        stats.first_unparseable =
            element.at("first_unparseable").get<std::map<std::string, std::string>>();
    }
    stats.scaler_kind = manifest_kind;
    if (element.contains("scaler_kind")) {
        stats.scaler_kind = scaler_kind_from_string(element.at("scaler_kind").get<std::string>())
                                .value_or(manifest_kind);
    }
    if (element.contains("feature_scalers") && element.at("feature_scalers").is_array()) {
        const json& scalers = element.at("feature_scalers");
        stats.feature_scalers.reserve(scalers.size());
        for (const json& scaler : scalers) {
            FeatureScalerParams feature;
            feature.feature = scaler.at("feature").get<std::string>();
            feature.params = scaler_params_from_json(scaler.at("params"));
            stats.feature_scalers.push_back(std::move(feature));
        }
    }
    return stats;
}

Manifest manifest_from_json(const json& doc) {
    Manifest manifest;
    ManifestContent& c = manifest.content;
    if (doc.contains("version")) {
        c.version = json_to_int32(doc.at("version"), "version");
    }
    c.seq_length = json_to_uint64(doc.at("seq_length"), "seq_length");
    c.future_horizon = json_to_uint64(doc.at("future_horizon"), "future_horizon");
    c.feature_columns = doc.at("feature_columns").get<std::vector<std::string>>();
    if (doc.contains("target_column") && !doc.at("target_column").is_null()) {
        c.target_column = doc.at("target_column").get<std::string>();
    }
    c.time_mode = doc.at("time_mode").get<std::string>() == "UTC_NS" ? TimeMode::UTC_NS
                                                                     : TimeMode::ORDINAL;
    c.row_major = doc.at("row_major").get<bool>();
    if (doc.contains("scaler")) {
        c.scaler_kind =
            scaler_kind_from_string(doc.at("scaler").get<std::string>()).value_or(ScalerKind::None);
    }
    c.total_tickers = json_to_uint64(doc.at("total_tickers"), "total_tickers");
    c.total_windows = json_to_uint64(doc.at("total_windows"), "total_windows");
    c.total_input_rows = json_to_uint64(doc.at("total_input_rows"), "total_input_rows");
    c.input_dir = doc.at("input_dir").get<std::string>();
    c.output_dir = doc.at("output_dir").get<std::string>();
    if (doc.contains("ticker_stats") && doc.at("ticker_stats").is_array()) {
        const json& elements = doc.at("ticker_stats");
        c.ticker_stats.reserve(elements.size());
        for (const json& element : elements) {
            c.ticker_stats.push_back(ticker_stats_from_json(element, c.scaler_kind));
        }
    }
    c.build_ticker_index();
    if (doc.contains("target_alignment")) {
        const std::string text = doc.at("target_alignment").get<std::string>();
        const std::optional<TargetAlignment> alignment = target_alignment_from_string(text);
        if (!alignment) {
            throw std::invalid_argument("unknown target_alignment: " + text);
        }
        c.target_alignment = *alignment;
    }
    if (doc.contains("fit_end") && !doc.at("fit_end").is_null()) {
        c.fit_end = json_to_int64(doc.at("fit_end"), "fit_end");
    }
    if (doc.contains("date_format") && !doc.at("date_format").is_null()) {
        c.date_format = doc.at("date_format").get<std::string>();
    }
    if (doc.contains("date_column") && !doc.at("date_column").is_null()) {
        c.date_column = doc.at("date_column").get<std::string>();
    }
    if (doc.contains("skipped_tickers")) {
        for (const json& skipped : doc.at("skipped_tickers")) {
            c.skipped_tickers.emplace_back(skipped.at("ticker").get<std::string>(),
                                           skipped.at("reason").get<std::string>());
        }
    }
    if (doc.contains("input_dir_absolute")) {
        c.input_dir_absolute = doc.at("input_dir_absolute").get<std::string>();
    }
    if (doc.contains("build_timestamp")) {
        c.build_timestamp = doc.at("build_timestamp").get<std::string>();
    }
    return manifest;
}

// Closes a descriptor on scope exit.
struct ClosesFd {
    int fd;
    ~ClosesFd() { ::close(fd); }
};

// "YYYY-MM-DD HH:MM:SS UTC" for the current time, truncated to whole seconds.
std::string utc_timestamp_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::ostringstream out;
    out << std::put_time(&utc, "%Y-%m-%d %H:%M:%S UTC");
    return out.str();
}

} // namespace

std::string Manifest::to_json() const {
    const ManifestContent& c = content;
    json stats = json::array();
    for (const TickerStats& ticker : c.ticker_stats) {
        stats.push_back(ticker_stats_to_json(ticker));
    }
    json doc = json::object();
    doc["build_timestamp"] = c.build_timestamp;
    doc["feature_columns"] = c.feature_columns;
    doc["future_horizon"] = c.future_horizon;
    doc["input_dir"] = c.input_dir.string();
    // Recorded only when the build had them, so a manifest says no more than it knows.
    if (!c.input_dir_absolute.empty()) {
        doc["input_dir_absolute"] = c.input_dir_absolute.string();
    }
    if (c.fit_end) {
        doc["fit_end"] = *c.fit_end;
    }
    if (c.date_format) {
        doc["date_format"] = *c.date_format;
    }
    if (c.date_column) {
        doc["date_column"] = *c.date_column;
    }
    if (!c.skipped_tickers.empty()) {
        json skipped = json::array();
        for (const auto& [ticker, reason] : c.skipped_tickers) {
            skipped.push_back(json{{"reason", reason}, {"ticker", ticker}});
        }
        doc["skipped_tickers"] = std::move(skipped);
    }
    doc["target_alignment"] = target_alignment_to_string(c.target_alignment);
    doc["output_dir"] = c.output_dir.string();
    doc["row_major"] = c.row_major;
    doc["scaler"] = scaler_kind_to_string(c.scaler_kind);
    doc["seq_length"] = c.seq_length;
    doc["target_column"] = c.target_column ? json(*c.target_column) : json(nullptr);
    doc["ticker_stats"] = std::move(stats);
    doc["time_mode"] = c.time_mode == TimeMode::UTC_NS ? "UTC_NS" : "ORDINAL";
    doc["total_input_rows"] = c.total_input_rows;
    doc["total_tickers"] = c.total_tickers;
    doc["total_windows"] = c.total_windows;
    doc["version"] = c.version;
    return doc.dump(4);
}

std::optional<Manifest> Manifest::from_json(const std::string& text, std::string& error) {
    try {
        return manifest_from_json(json::parse(text));
    } catch (const json::parse_error& e) {
        error = std::string("JSON parse error: ") + e.what();
    } catch (const json::out_of_range& e) {
        error = std::string("Missing required JSON field: ") + e.what();
    } catch (const json::type_error& e) {
        error = std::string("JSON type error: ") + e.what();
    } catch (const JsonFieldError& e) {
        error = std::string("Invalid manifest: ") + e.what();
    } catch (const std::exception& e) {
        error = std::string("Unexpected error: ") + e.what();
    }
    return std::nullopt;
}

bool Manifest::write_to_file(const fs::path& path, std::string& error) const {
    return write_to_file(path, error, nullptr);
}

bool Manifest::write_to_file(const fs::path& path, std::string& error,
                             detail::StagedWrites* staged) const {
    try {
        content.build_timestamp = utc_timestamp_now();
        const std::string text = to_json();
        // A temporary file renamed into place: a failure part-way never leaves a truncated
        // manifest where a complete one stood.
        detail::ReplaceOptions options;
        options.staged = staged;
        const auto failure = detail::replace_file_contents(path, text.data(), text.size(), options);
        if (!failure) {
            return true;
        }
        switch (failure->step) {
        case detail::ReplaceStep::Write:
        case detail::ReplaceStep::Close:
            error = "Error occurred while writing to file: " + path.string();
            break;
        case detail::ReplaceStep::OpenTemp:
        case detail::ReplaceStep::Rename:
            // The file cannot be created, or the target cannot be replaced (a directory, say):
            // either way it could not be opened for writing where it stands.
            error = "Failed to open file for writing: " + path.string();
            break;
        }
        return false;
    } catch (const std::exception& e) {
        error = std::string("Exception during write: ") + e.what();
        return false;
    }
}

Result<Manifest> Manifest::read_from_file(const fs::path& path) {
    try {
        // A FIFO or a device in place of the file is refused instead of waited on.
        detail::OpenFailure why{};
        struct ::stat info {};
        const int fd = detail::open_regular_file(path, why, &info);
        if (fd < 0) {
            return Result<Manifest>::failure(
                (why == detail::OpenFailure::NotRegular ? "Manifest is not a regular file: "
                                                        : "Failed to open file for reading: ") +
                path.string());
        }
        std::string text;
        {
            const ClosesFd closer{fd};
            // Read to the end, whatever the size said: the file may grow while it is read.
            text.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
            std::size_t got = 0;
            for (;;) {
                got += detail::read_up_to(fd, text.data() + got, text.size() - got);
                if (got < text.size()) {
                    break;
                }
                text.resize(text.size() * 2);
            }
            text.resize(got);
        }
        if (text.empty()) {
            return Result<Manifest>::failure("File is empty: " + path.string());
        }
        std::string message;
        std::optional<Manifest> manifest = from_json(text, message);
        if (!manifest) {
            return Result<Manifest>::failure(std::move(message));
        }
        return Result<Manifest>::success(std::move(*manifest));
    } catch (const std::exception& e) {
        return Result<Manifest>::failure(std::string("Exception during read: ") + e.what());
    }
}

} // namespace vantrel
