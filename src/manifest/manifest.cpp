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

#include "vantrel/config_fields.hpp"
#include "vantrel/manifest_fields.hpp"
#include "vantrel/row_store.hpp"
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
    copy_config_fields<manifest_content_fields>(config, content);
    content.total_tickers = ticker_count;
    content.ticker_stats = stats;
    sum_ticker_totals(content);
    content.store_columns = config.store_rows
                                ? store_columns(input_columns(config.feature_columns,
                                                              config.known_columns),
                                                target_names(config))
                                : std::vector<std::string>{};
    std::error_code ec;
    content.input_dir_absolute = fs::absolute(config.input_dir, ec);
    content.build_ticker_index();
}

void sum_ticker_totals(ManifestContent& content) {
    const TickerTotals totals = sum_ticker_stats(content.ticker_stats);
    content.total_windows = totals.windows_created;
    content.total_input_rows = totals.processed_rows;
}

std::uint64_t rows_for_one_window(const ManifestContent& content) {
    return content.seq_length + content.future_horizon;
}

std::vector<std::string> tickers_without_windows(const ManifestContent& content) {
    std::vector<std::string> out;
    const std::uint64_t needed = rows_for_one_window(content);
    for (const TickerStats& stats : content.ticker_stats) {
        if (stats.windows_created != 0) {
            continue;
        }
        std::string text = stats.ticker + ": " + std::to_string(stats.input_rows) + " rows, ";
        if (stats.input_rows < needed) {
            text += std::to_string(needed) + " needed";
        } else {
            text += "every window left out for gaps or missing values";
        }
        out.push_back(std::move(text));
    }
    return out;
}

std::vector<std::string> data_quality_facts(const ManifestContent& content) {
    std::map<std::string, std::uint64_t> missing;
    std::uint64_t missing_tickers = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t duplicate_tickers = 0;
    std::uint64_t rows_filled_away = 0;
    std::uint64_t rows_deduplicated = 0;
    std::uint64_t windows_left_out = 0;
    for (const TickerStats& stats : content.ticker_stats) {
        missing_tickers += stats.missing_values.empty() ? 0 : 1;
        for (const auto& [column, count] : stats.missing_values) {
            missing[column] += count;
        }
        if (content.duplicates == "keep" && stats.duplicate_timestamps > 0) {
            duplicates += stats.duplicate_timestamps;
            ++duplicate_tickers;
        }
        rows_filled_away += stats.rows_dropped_for_missing.value_or(0);
        rows_deduplicated += stats.rows_dropped_for_duplicates.value_or(0);
        windows_left_out += stats.windows_dropped_for_missing.value_or(0);
    }
    const auto tickers = [](std::uint64_t n) {
        return std::to_string(n) + (n == 1 ? " ticker" : " tickers");
    };
    std::vector<std::string> facts;
    if (!missing.empty()) {
        std::string columns;
        for (const auto& [column, count] : missing) {
            columns += (columns.empty() ? "" : ", ") + column + ": " + std::to_string(count);
        }
        facts.push_back("Missing values (missing='" + content.missing + "') in " +
                        tickers(missing_tickers) + ": " + columns);
    }
    if (rows_filled_away > 0) {
        facts.push_back("Leading rows without a value to fill from, dropped: " +
                        std::to_string(rows_filled_away));
    }
    if (windows_left_out > 0) {
        facts.push_back("Windows left out for reading a missing value: " +
                        std::to_string(windows_left_out));
    }
    if (duplicates > 0) {
        facts.push_back("Rows with the same time as the row before, kept, in " +
                        tickers(duplicate_tickers) + ": " + std::to_string(duplicates));
    }
    if (rows_deduplicated > 0) {
        facts.push_back("Rows of a repeated time dropped (duplicates='" + content.duplicates +
                        "'): " + std::to_string(rows_deduplicated));
    }
    const std::vector<std::string> without = tickers_without_windows(content);
    if (!without.empty()) {
        std::string listed;
        for (const std::string& item : without) {
            listed += (listed.empty() ? "" : "; ") + item;
        }
        facts.push_back("Tickers without a window: " + listed);
    }
    return facts;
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

// Whether a field written only when set has a value: an optional that holds one, or a path,
// list or map that is not empty (a number, flag or kind always has one).
template <class V> bool is_set(const V& value) {
    if constexpr (requires { value.has_value(); }) {
        return value.has_value();
    } else if constexpr (requires { value.empty(); }) {
        return !value.empty();
    } else {
        return true;
    }
}

// The JSON value of one field. The record lists (tickers, scalers) are left empty arrays: they
// are written one element at a time into the text (write_json, write_ticker_stats).
template <class V> json json_value(const V& value) { return json(value); }
json json_value(const fs::path& value) { return value.string(); }
json json_value(TimeMode mode) { return mode == TimeMode::UTC_NS ? "UTC_NS" : "ORDINAL"; }
json json_value(ScalerKind kind) { return scaler_kind_to_string(kind); }
json json_value(TargetAlignment alignment) { return target_alignment_to_string(alignment); }
template <class V> json json_value(const std::optional<V>& value) {
    return value ? json_value(*value) : json(nullptr);
}
json json_value(const std::vector<std::pair<std::string, std::string>>& skipped) {
    json out = json::array();
    for (const auto& [ticker, reason] : skipped) {
        out.push_back(json{{"reason", reason}, {"ticker", ticker}});
    }
    return out;
}
json json_value(const std::map<std::string, ScalerKind>& kinds) {
    json out = json::object();
    for (const auto& [column, kind] : kinds) {
        out[column] = scaler_kind_to_string(kind);
    }
    return out;
}
json json_value(const std::vector<TickerStats>&) { return json::array(); }
json json_value(const std::vector<FeatureScalerParams>&) { return json::array(); }

// The JSON object of `record` from its field table; the object orders its keys by bytes.
template <class Record> json record_to_json(const Record& record) {
    json out = json::object();
    for_each_record_field<Record>([&](const auto& field) {
        const auto& value = record.*(field.member);
        switch (field.in_json) {
        case InJson::No:
            return;
        case InJson::WhenSet:
        case InJson::WhenSetOrNull:
            // Recorded only when known, so that a manifest says no more than its build knew.
            if (field.written != nullptr ? !field.written(record) : !is_set(value)) {
                return;
            }
            break;
        case InJson::Required:
        case InJson::Optional:
        case InJson::Nullable:
            break;
        }
        out[field.key()] = json_value(value);
    });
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

// Appends a non-empty array at nesting `indent` as json::dump(4) writes it, each element
// written by `write_one(element, element_indent, text)`; the text is spilled after each one.
template <class Items, class WriteOne>
void write_array(const Items& items, unsigned indent, std::string& out, const Spill& spill,
                 WriteOne write_one) {
    out += "[\n";
    bool first = true;
    for (const auto& item : items) {
        out += first ? "" : ",\n";
        first = false;
        indent_to(out, indent + 4);
        write_one(item, indent + 4, out);
        spill_when_large(out, spill);
    }
    out += '\n';
    indent_to(out, indent);
    out += ']';
}

// Appends the JSON of one ticker's statistics at nesting `indent`, the same text as dumping
// it whole, building the tree of one scaler at a time: a file of a million columns has a
// million scalers, and a tree of them all would take many times the file's size.
void write_ticker_stats(const TickerStats& stats, unsigned indent, std::string& out,
                        const Spill& spill) {
    write_pretty(record_to_json(stats), indent, out,
                 [&stats, &spill](const std::string& key, unsigned at, std::string& text) {
                     if (key != json_key_of<&TickerStats::feature_scalers>() ||
                         stats.feature_scalers.empty()) {
                         return false;
                     }
                     write_array(stats.feature_scalers, at, text, spill,
                                 [](const FeatureScalerParams& feature, unsigned nested,
                                    std::string& into) {
                                     const json one{
                                         {"feature", feature.feature},
                                         {"params", scaler_params_to_json(feature.params)}};
                                     write_pretty(one, nested, into);
                                 });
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
            in_ticker_stats_ = parsed == json_key_of<&ManifestContent::ticker_stats>();
        } else if (event == event_t::key && depth == 3) {
            at_scalers_key_ =
                in_ticker_stats_ && parsed == json_key_of<&TickerStats::feature_scalers>();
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

// What reading a field may need beyond its own value: the scalers diverted while parsing, and
// the manifest read so far (whose scaler kind is each ticker's default).
struct ReadContext {
    ScalerDiversion& scalers;
    const ManifestContent& manifest;
    std::vector<FeatureScalerParams>* diverted = nullptr;
};

template <class V> void read_value(const json& value, const char*, V& out, ReadContext&) {
    out = value.get<V>();
}
void read_value(const json& value, const char* key, std::uint64_t& out, ReadContext&) {
    out = json_to_uint64(value, key);
}
void read_value(const json& value, const char* key, std::vector<std::uint64_t>& out,
                ReadContext&) {
    if (!value.is_array()) {
        throw JsonFieldError(std::string(key) + " is not an array");
    }
    out.reserve(value.size());
    for (const json& element : value) {
        out.push_back(json_to_uint64(element, key));
    }
}
void read_value(const json& value, const char* key, std::int64_t& out, ReadContext&) {
    out = json_to_int64(value, key);
}
void read_value(const json& value, const char* key, std::int32_t& out, ReadContext&) {
    out = json_to_int32(value, key);
}
void read_value(const json& value, const char*, fs::path& out, ReadContext&) {
    out = value.get<std::string>();
}
void read_value(const json& value, const char* key, TimeMode& out, ReadContext&) {
    const auto text = value.get<std::string>();
    if (text != "UTC_NS" && text != "ORDINAL") {
        throw JsonFieldError("unknown " + std::string(key) + " '" + text + "'");
    }
    out = text == "UTC_NS" ? TimeMode::UTC_NS : TimeMode::ORDINAL;
}
void read_value(const json& value, const char* key, ScalerKind& out, ReadContext&) {
    const auto text = value.get<std::string>();
    const std::optional<ScalerKind> kind = scaler_kind_from_string(text);
    if (!kind) {
        throw JsonFieldError("unknown " + std::string(key) + " '" + text + "'");
    }
    out = *kind;
}
void read_value(const json& value, const char* key, TargetAlignment& out, ReadContext&) {
    const auto text = value.get<std::string>();
    const std::optional<TargetAlignment> alignment = target_alignment_from_string(text);
    if (!alignment) {
        throw std::invalid_argument("unknown " + std::string(key) + ": " + text);
    }
    out = *alignment;
}
template <class V>
void read_value(const json& value, const char* key, std::optional<V>& out, ReadContext& context) {
    V read{};
    read_value(value, key, read, context);
    out = std::move(read);
}
void read_value(const json& value, const char* key, std::map<std::string, std::uint64_t>& out,
                ReadContext&) {
    for (const auto& [column, count] : value.items()) {
        out[column] = json_to_uint64(count, key);
    }
}
void read_value(const json& value, const char* key, std::map<std::string, ScalerKind>& out,
                ReadContext& context) {
    if (!value.is_object()) {
        throw JsonFieldError(std::string(key) + " is not an object");
    }
    for (const auto& [column, kind] : value.items()) {
        read_value(kind, key, out[column], context);
    }
}
void read_value(const json& value, const char*,
                std::vector<std::pair<std::string, std::string>>& out, ReadContext&) {
    for (const json& skipped : value) {
        out.emplace_back(skipped.at("ticker").get<std::string>(),
                         skipped.at("reason").get<std::string>());
    }
}
void read_value(const json& value, const char*, std::vector<FeatureScalerParams>& out,
                ReadContext& context) {
    out = std::move(*context.diverted);
    // Elements the parser kept are no scaler objects: reading them gives the JSON error.
    if (value.is_array()) {
        for (const json& scaler : value) {
            out.push_back(feature_scaler_from_json(scaler));
        }
    }
}
TickerStats ticker_stats_from_json(const json& element, ReadContext& context);
void read_value(const json& value, const char*, std::vector<TickerStats>& out,
                ReadContext& context) {
    if (!value.is_array()) {
        return;
    }
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::vector<FeatureScalerParams> diverted = context.scalers.take(i);
        ReadContext of_ticker{context.scalers, context.manifest, &diverted};
        out.push_back(ticker_stats_from_json(value[i], of_ticker));
    }
}

// Fills `record` from the JSON object `doc` through its field table, in table order: a missing
// required field is the JSON library's out-of-range error naming the key.
template <class Record>
void record_from_json(const json& doc, Record& record, ReadContext& context) {
    for_each_record_field<Record>([&](const auto& field) {
        const char* key = field.key();
        bool present = false;
        switch (field.in_json) {
        case InJson::No:
            return;
        case InJson::Required:
            present = true;
            break;
        case InJson::Optional:
        case InJson::WhenSet:
            present = doc.contains(key);
            break;
        case InJson::WhenSetOrNull:
        case InJson::Nullable:
            present = doc.contains(key) && !doc.at(key).is_null();
            break;
        }
        if (present) {
            read_value(doc.at(key), key, record.*(field.member), context);
        }
    });
}

TickerStats ticker_stats_from_json(const json& element, ReadContext& context) {
    TickerStats stats;
    stats.scaler_kind = context.manifest.scaler_kind;
    record_from_json(element, stats, context);
    if (!element.contains(json_key_of<&TickerStats::processed_rows>())) {
        stats.processed_rows = stats.input_rows;
    }
    return stats;
}

Manifest manifest_from_json(const json& doc, ScalerDiversion& scalers) {
    Manifest manifest;
    ReadContext context{scalers, manifest.content};
    record_from_json(doc, manifest.content, context);
    manifest.content.build_ticker_index();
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
    const json doc = record_to_json(c);
    write_pretty(doc, 0, text, [&](const std::string& key, unsigned indent, std::string& out) {
        if (key != json_key_of<&ManifestContent::ticker_stats>() || c.ticker_stats.empty()) {
            return false;
        }
        write_array(c.ticker_stats, indent, out, spill,
                    [&spill](const TickerStats& ticker, unsigned nested, std::string& into) {
                        write_ticker_stats(ticker, nested, into, spill);
                    });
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

// A manifest parsed from `input` (text, or a stream read in pieces); InconsistentDataset with
// what was wrong with the document otherwise.
template <class Input> Result<Manifest> parse_manifest(Input&& input) {
    const auto invalid = [](const char* what, const std::exception& e) {
        return Result<Manifest>::failure(ErrorCode::InconsistentDataset,
                                         what + std::string(e.what()));
    };
    try {
        ScalerDiversion scalers;
        const json doc = json::parse(std::forward<Input>(input), std::ref(scalers));
        return Result<Manifest>::success(manifest_from_json(doc, scalers));
    } catch (const json::parse_error& e) {
        return invalid("JSON parse error: ", e);
    } catch (const json::out_of_range& e) {
        return invalid("Missing required JSON field: ", e);
    } catch (const json::type_error& e) {
        return invalid("JSON type error: ", e);
    } catch (const JsonFieldError& e) {
        return invalid("Invalid manifest: ", e);
    } catch (const std::exception& e) {
        return invalid("Unexpected error: ", e);
    }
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

Result<Manifest> Manifest::parse(const std::string& text) {
    return parse_manifest(text);
}

std::optional<Manifest> Manifest::from_json(const std::string& text, std::string& error) {
    Result<Manifest> parsed = parse(text);
    if (!parsed.is_ok()) {
        error = std::move(parsed.status.message);
        return std::nullopt;
    }
    return std::move(parsed.value);
}

bool Manifest::write_to_file(const fs::path& path, std::string& error) const {
    return write_to_file(path, error, nullptr);
}

bool Manifest::write_to_file(const fs::path& path, std::string& error,
                             detail::StagedWrites* staged) const {
    Status written = write_file(path, staged);
    if (!written.ok()) {
        error = std::move(written.message);
    }
    return written.ok();
}

Status Manifest::write_file(const fs::path& path, detail::StagedWrites* staged) const {
    const auto io = [](std::string message) {
        return Status::failure(ErrorCode::IO, std::move(message));
    };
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
            return {};
        }
        switch (failure->step) {
        case detail::ReplaceStep::Write:
        case detail::ReplaceStep::Close:
            return io("Error occurred while writing to file: " + path.string() + ": " +
                      failure->error.message());
        case detail::ReplaceStep::OpenTemp:
        case detail::ReplaceStep::Rename:
            // The file cannot be created, or the target cannot be replaced (a directory, say):
            // either way it could not be opened for writing where it stands.
            break;
        }
        return io("Failed to open file for writing: " + path.string());
    } catch (const std::exception& e) {
        return io(std::string("Exception during write: ") + e.what());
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
        return parse_manifest(in);
    } catch (const std::exception& e) {
        return Result<Manifest>::failure(std::string("Exception during read: ") + e.what());
    }
}

} // namespace vantrel
