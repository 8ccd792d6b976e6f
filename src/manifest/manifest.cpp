#include "vantrel/manifest.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <iomanip>
#include <istream>
#include <iterator>
#include <map>
#include <sstream>
#include <streambuf>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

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
    content.ticker_stats = stats;
    sum_ticker_totals(content);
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

void sum_ticker_totals(ManifestContent& content) {
    const TickerTotals totals = sum_ticker_stats(content.ticker_stats);
    content.total_windows = totals.windows_created;
    content.total_input_rows = totals.processed_rows;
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

// The JSON of a ticker's statistics, with "feature_scalers" left an empty array: the
// scalers, one per value column, are written one at a time by write_ticker_stats.
json ticker_stats_to_json(const TickerStats& stats) {
    json out = json::object();
    out["feature_scalers"] = json::array();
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

// Appends `count` spaces.
void indent_to(std::string& out, unsigned count) { out.append(count, ' '); }

// Appends the value of the member `key` of an object at nesting `indent` and returns true,
// or returns false to leave it to write_pretty.
using MemberWriter = std::function<bool(const std::string& key, unsigned indent, std::string&)>;

// Appends `value` as json::dump(4) writes it at nesting `indent` (in spaces); the members of
// an object at this level go through `member` first.
void write_pretty(const json& value, unsigned indent, std::string& out,
                  const MemberWriter& member = {}) {
    constexpr unsigned kStep = 4;
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            out += first ? "" : ",\n";
            first = false;
            indent_to(out, indent + kStep);
            out += json(it.key()).dump();
            out += ": ";
            if (!member || !member(it.key(), indent + kStep, out)) {
                write_pretty(it.value(), indent + kStep, out);
            }
        }
        out += '\n';
        indent_to(out, indent);
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (const json& element : value) {
            out += first ? "" : ",\n";
            first = false;
            indent_to(out, indent + kStep);
            write_pretty(element, indent + kStep, out);
        }
        out += '\n';
        indent_to(out, indent);
        out += ']';
    } else {
        out += value.dump();
    }
}

// Hands the text made so far on to the file once it is large, so that a document of a
// million scalers is written in pieces rather than held whole; without a file it does nothing.
using Spill = std::function<void(std::string&)>;
constexpr std::size_t kSpillBytes = std::size_t{1} << 20;

void spill_when_large(std::string& text, const Spill& spill) {
    if (spill && text.size() >= kSpillBytes) {
        spill(text);
    }
}

// Appends the JSON of one ticker's statistics at nesting `indent`, the same text as dumping
// it whole, building the tree of one scaler at a time: a file of a million columns has a
// million scalers, and a tree of them all would take many times the file's size.
void write_ticker_stats(const TickerStats& stats, unsigned indent, std::string& out,
                        const Spill& spill) {
    write_pretty(ticker_stats_to_json(stats), indent, out,
                 [&stats, &spill](const std::string& key, unsigned at, std::string& text) {
                     if (key != "feature_scalers" || stats.feature_scalers.empty()) {
                         return false;
                     }
                     text += "[\n";
                     bool first = true;
                     for (const FeatureScalerParams& feature : stats.feature_scalers) {
                         text += first ? "" : ",\n";
                         first = false;
                         indent_to(text, at + 4);
                         const json one{{"feature", feature.feature},
                                        {"params", scaler_params_to_json(feature.params)}};
                         write_pretty(one, at + 4, text);
                         spill_when_large(text, spill);
                     }
                     text += '\n';
                     indent_to(text, at);
                     text += ']';
                     return true;
                 });
}

// One scaler of a ticker's "feature_scalers" list.
FeatureScalerParams feature_scaler_from_json(const json& scaler) {
    FeatureScalerParams feature;
    feature.feature = scaler.at("feature").get<std::string>();
    feature.params = scaler_params_from_json(scaler.at("params"));
    return feature;
}

// The scalers of each ticker, taken out of a manifest's text while it is parsed: a ticker has
// one per value column, and a file of a million columns would otherwise hold a JSON tree of
// them all, many times the size of the file, before a single record was made.
class ScalerDiversion {
public:
    // The parser's callback: converts each element of a ticker's "feature_scalers" array as
    // soon as it is complete and drops it from the tree; keeps every other value.
    bool operator()(int depth, json::parse_event_t event, json& parsed) {
        using event_t = json::parse_event_t;
        if (event == event_t::key && depth == 1) {
            in_ticker_stats_ = parsed == "ticker_stats";
        } else if (event == event_t::key && depth == 3) {
            at_scalers_key_ = in_ticker_stats_ && parsed == "feature_scalers";
        } else if (event == event_t::array_start && depth == 3) {
            in_scalers_ = at_scalers_key_;
        } else if (event == event_t::array_end && depth == 3) {
            in_scalers_ = false;
        } else if (event == event_t::object_end && depth == 4 && in_scalers_) {
            current_.push_back(feature_scaler_from_json(parsed));
            return false;
        } else if (event == event_t::object_end && depth == 2 && in_ticker_stats_) {
            by_ticker_.push_back(std::move(current_));
            current_.clear();
        }
        return true;
    }

    // The scalers taken from the `index`th ticker's object.
    std::vector<FeatureScalerParams> take(std::size_t index) {
        return index < by_ticker_.size() ? std::move(by_ticker_[index])
                                         : std::vector<FeatureScalerParams>{};
    }

private:
    bool in_ticker_stats_ = false;
    bool at_scalers_key_ = false;
    bool in_scalers_ = false;
    std::vector<FeatureScalerParams> current_;
    std::vector<std::vector<FeatureScalerParams>> by_ticker_;
};

TickerStats ticker_stats_from_json(const json& element, ScalerKind manifest_kind,
                                   std::vector<FeatureScalerParams>&& diverted) {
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
        const auto scaler = element.at("scaler_kind").get<std::string>();
        const std::optional<ScalerKind> kind = scaler_kind_from_string(scaler);
        if (!kind) {
            throw JsonFieldError("unknown scaler_kind '" + scaler + "'");
        }
        stats.scaler_kind = *kind;
    }
    stats.feature_scalers = std::move(diverted);
    // Elements the parser kept are no scaler objects: reading them gives the JSON error.
    if (element.contains("feature_scalers") && element.at("feature_scalers").is_array()) {
        for (const json& scaler : element.at("feature_scalers")) {
            stats.feature_scalers.push_back(feature_scaler_from_json(scaler));
        }
    }
    return stats;
}

Manifest manifest_from_json(const json& doc, ScalerDiversion& scalers) {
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
    const auto time_mode = doc.at("time_mode").get<std::string>();
    if (time_mode != "UTC_NS" && time_mode != "ORDINAL") {
        throw JsonFieldError("unknown time_mode '" + time_mode + "'");
    }
    c.time_mode = time_mode == "UTC_NS" ? TimeMode::UTC_NS : TimeMode::ORDINAL;
    c.row_major = doc.at("row_major").get<bool>();
    if (doc.contains("scaler")) {
        const auto scaler = doc.at("scaler").get<std::string>();
        const std::optional<ScalerKind> kind = scaler_kind_from_string(scaler);
        if (!kind) {
            throw JsonFieldError("unknown scaler '" + scaler + "'");
        }
        c.scaler_kind = *kind;
    }
    c.total_tickers = json_to_uint64(doc.at("total_tickers"), "total_tickers");
    c.total_windows = json_to_uint64(doc.at("total_windows"), "total_windows");
    c.total_input_rows = json_to_uint64(doc.at("total_input_rows"), "total_input_rows");
    c.input_dir = doc.at("input_dir").get<std::string>();
    c.output_dir = doc.at("output_dir").get<std::string>();
    if (doc.contains("ticker_stats") && doc.at("ticker_stats").is_array()) {
        const json& elements = doc.at("ticker_stats");
        c.ticker_stats.reserve(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            c.ticker_stats.push_back(
                ticker_stats_from_json(elements[i], c.scaler_kind, scalers.take(i)));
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

// The text of manifest.json for `c`, appended to `text`; `spill` takes the text made so far
// whenever it grows large.
void write_json(const ManifestContent& c, std::string& text, const Spill& spill) {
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
    doc["ticker_stats"] = json::array();
    doc["time_mode"] = c.time_mode == TimeMode::UTC_NS ? "UTC_NS" : "ORDINAL";
    doc["total_input_rows"] = c.total_input_rows;
    doc["total_tickers"] = c.total_tickers;
    doc["total_windows"] = c.total_windows;
    doc["version"] = c.version;
    write_pretty(doc, 0, text, [&](const std::string& key, unsigned indent, std::string& out) {
        if (key != "ticker_stats" || c.ticker_stats.empty()) {
            return false;
        }
        out += "[\n";
        bool first = true;
        for (const TickerStats& ticker : c.ticker_stats) {
            out += first ? "" : ",\n";
            first = false;
            indent_to(out, indent + 4);
            write_ticker_stats(ticker, indent + 4, out, spill);
            spill_when_large(out, spill);
        }
        out += '\n';
        indent_to(out, indent);
        out += ']';
        return true;
    });
}

} // namespace

std::string Manifest::to_json() const {
    std::string text;
    write_json(content, text, {});
    return text;
}


namespace {

// A manifest parsed from `input` (text, or a stream read in pieces); absent with `error` set.
template <class Input>
std::optional<Manifest> parse_manifest(Input&& input, std::string& error) {
    try {
        ScalerDiversion scalers;
        const json doc = json::parse(std::forward<Input>(input), std::ref(scalers));
        return manifest_from_json(doc, scalers);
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

// A read-only stream over an open file that refills a buffer of its own, so a manifest is
// parsed as it is read instead of first being held whole (the text of a million scalers is
// hundreds of megabytes).
class FileStreamBuffer : public std::streambuf {
public:
    explicit FileStreamBuffer(int fd) : fd_(fd), buffer_(std::size_t{1} << 20) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        const std::size_t got = detail::read_up_to(fd_, buffer_.data(), buffer_.size());
        if (got == 0) {
            return traits_type::eof();
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    int fd_;
    std::vector<char> buffer_;
};

} // namespace

std::optional<Manifest> Manifest::from_json(const std::string& text, std::string& error) {
    return parse_manifest(text, error);
}

bool Manifest::write_to_file(const fs::path& path, std::string& error) const {
    return write_to_file(path, error, nullptr);
}

bool Manifest::write_to_file(const fs::path& path, std::string& error,
                             detail::StagedWrites* staged) const {
    try {
        content.build_timestamp = utc_timestamp_now();
        // A temporary file renamed into place: a failure part-way never leaves a truncated
        // manifest where a complete one stood. The text goes to it in pieces as it is made.
        detail::ReplaceOptions options;
        options.staged = staged;
        const auto failure = detail::replace_file_contents_with(
            path,
            [this](const detail::EmitBytes& emit) {
                std::string text;
                text.reserve(kSpillBytes + (kSpillBytes >> 2));
                write_json(content, text, [&emit](std::string& made) {
                    emit(made.data(), made.size());
                    made.clear();
                });
                emit(text.data(), text.size());
            },
            options);
        if (!failure) {
            return true;
        }
        switch (failure->step) {
        case detail::ReplaceStep::Write:
        case detail::ReplaceStep::Close:
            error = "Error occurred while writing to file: " + path.string() + ": " +
                    failure->error.message();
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
            const ErrorCode code = why == detail::OpenFailure::NotRegular ? ErrorCode::InvalidArgument
                                   : errno == ENOENT || errno == ENOTDIR  ? ErrorCode::NotFound
                                                                          : ErrorCode::IO;
            return Result<Manifest>::failure(
                code,
                (why == detail::OpenFailure::NotRegular ? "Manifest is not a regular file: "
                                                        : "Failed to open file for reading: ") +
                path.string());
        }
        const ClosesFd closer{fd};
        // Read to the end, whatever the size said: the file may grow while it is read.
        FileStreamBuffer buffer(fd);
        if (buffer.sgetc() == std::char_traits<char>::eof()) {
            return Result<Manifest>::failure(ErrorCode::InconsistentDataset,
                                             "File is empty: " + path.string());
        }
        std::istream in(&buffer);
        std::string message;
        std::optional<Manifest> manifest = parse_manifest(in, message);
        if (!manifest) {
            return Result<Manifest>::failure(ErrorCode::InconsistentDataset, std::move(message));
        }
        return Result<Manifest>::success(std::move(*manifest));
    } catch (const std::exception& e) {
        return Result<Manifest>::failure(std::string("Exception during read: ") + e.what());
    }
}

} // namespace vantrel
