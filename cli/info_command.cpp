// quarnel info: what a manifest records, as text or as its JSON document.

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/scaler_json.hpp"

namespace quarnel_cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* prog = "quarnel info";

// The manifest's JSON document with one more member, "ticker_codes": each ticker's code, its
// position among the dataset's sorted ticker names, as Batch.ticker and meta_arrays()["ticker"]
// give it. The manifest's own members come first, as written.
std::string with_ticker_codes(std::string document, const vantrel::ManifestContent& content) {
    // An ordered_json object keeps insertion order, so the codes come out in ascending order (0,
    // 1, 2, ...).
    nlohmann::ordered_json codes = nlohmann::ordered_json::object();
    // The index into this table is taken as the ticker's code. A name that appears twice keeps the
    // last index it was given.
    const std::vector<std::string> table = vantrel::ticker_code_table(content);
    for (std::size_t code = 0; code < table.size(); ++code) {
        codes[table[code]] = code;
    }
    // The member is spliced into the text rather than parsed and dumped again, so the manifest's
    // own formatting and member order stay as written. Text with no closing brace is returned
    // unchanged.
    const std::size_t close = document.rfind('}');
    if (close == std::string::npos) {
        return document;
    }
    std::size_t end = close;
    // Steps back over the spaces and newlines before the closing brace, so the new member follows
    // the last one directly. For "{\n    \"a\": 1\n}", end stops just after the "1".
    while (end > 0 && (document[end - 1] == '\n' || document[end - 1] == ' ')) {
        --end;
    }
    // An empty object ("{}" or "{\n}") takes the member without a leading comma. Anything after
    // the last brace is dropped, and the result always ends in "\n}".
    const bool empty = end > 0 && document[end - 1] == '{';
    return document.substr(0, end) + (empty ? "\n" : ",\n") + "    \"ticker_codes\": " +
           codes.dump() + "\n}";
}

constexpr std::string_view help_text =
    "Usage: quarnel info MANIFEST.json [--json]\n"
    "\n"
    "Shows the configuration a dataset was built with, its totals and one line per ticker\n"
    "(rows, windows and the target's fitted scaler parameters). MANIFEST.json may also be given\n"
    "as the dataset's output directory.\n"
    "\n"
    "  --json      print the manifest's content as JSON instead, with \"ticker_codes\"\n"
    "  -h, --help  show this help\n";

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// A time in nanoseconds since the epoch as "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_time(std::int64_t ns) {
    // Integer division truncates toward zero, so a negative time with a remainder is moved down
    // one second to floor it. For example, ns = -1 gives -1 s, which is 1969-12-31 23:59:59.
    std::int64_t seconds = ns / 1'000'000'000;
    if (ns % 1'000'000'000 < 0) {
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // A time the platform cannot break into calendar parts is shown as its raw nanosecond count.
    if (::gmtime_r(&t, &parts) == nullptr) {
        return std::to_string(ns) + " ns";
    }
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// "2021-03-04T05:06:07Z": one word, for the columns of the ticker table.
std::string compact_utc_time(std::int64_t ns) {
    std::string text = utc_time(ns);
    // Only the 23-character "YYYY-MM-DD HH:MM:SS UTC" form is rewritten. The "N ns" fallback, and
    // years wider than four digits, keep their text. Index 10 is the space between date and time,
    // and 19..22 hold " UTC".
    if (text.size() == 23 && text.ends_with(" UTC")) {
        text[10] = 'T';
        text.replace(19, 4, "Z");
    }
    return text;
}

// The parameters a scaler of its kind uses, as "name=value" pairs.
std::string scaler_parameters(const vantrel::ScalerParams& params) {
    const vantrel::ColumnStats& s = params.stats;
    // The kind's name comes first, then only the statistics that kind uses, so None shows no
    // parameters. Clip bounds are appended for any kind that has them.
    std::string text = vantrel::scaler_kind_to_string(params.kind);
    switch (params.kind) {
    case vantrel::ScalerKind::None:
        break;
    case vantrel::ScalerKind::Standard:
    case vantrel::ScalerKind::LogStandard:
        text += " mean=" + number(s.mean) + " std=" + number(s.std);
        break;
    case vantrel::ScalerKind::ZeroStandard:
        text += " std=" + number(s.std);
        break;
    case vantrel::ScalerKind::MinMax:
        text += " min=" + number(s.min) + " max=" + number(s.max);
        break;
    case vantrel::ScalerKind::Robust:
        text += " median=" + number(s.median) + " iqr=" + number(s.iqr);
        break;
    }
    if (params.clip_lo) {
        text += " clip_lo=" + number(*params.clip_lo);
    }
    if (params.clip_hi) {
        text += " clip_hi=" + number(*params.clip_hi);
    }
    return text;
}

// Items are separated by ", ", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// Rows of cells printed in columns two spaces apart; the last column is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows) {
    // Each column is as wide as its longest cell. The widths vector grows to the longest row, so
    // rows of unequal length still line up.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            text += row[c];
            if (c + 1 < row.size()) {
                // Pads each cell to its column's width plus two spaces. The last cell of a row is
                // left bare, so lines carry no trailing spaces.
                text.append(widths[c] - row[c].size() + 2, ' ');
            }
        }
        text += '\n';
    }
    return text;
}

std::string describe(const vantrel::ManifestContent& m, const fs::path& path) {
    // Pads the label and colon to 18 characters so that values line up. "Manifest:" (9 characters)
    // gets 9 spaces; a label of 18 or more characters gets a single space.
    const auto line = [](const std::string& label, const std::string& value) {
        std::string text = label + ":";
        text.append(text.size() < 18 ? 18 - text.size() : 1, ' ');
        return text + value + "\n";
    };
    std::string text;
    text += line("Manifest", path.string());
    text += line("Built", m.build_timestamp.empty() ? "-" : m.build_timestamp);
    text += line("Input directory", m.input_dir.string());
    text += line("Output directory", m.output_dir.string());
    text += line("Features", joined(m.feature_columns));
    const std::vector<std::string> targets = vantrel::target_names(m);
    // The label is plural only for more than one target, and "-" stands in when there is none.
    text += line(targets.size() > 1 ? "Targets" : "Target",
                 targets.empty() ? "-" : joined(targets));
    if (m.scale_targets) {
        text += line("Target scaling", "scaled as inputs");
    }
    if (!m.known_columns.empty()) {
        text += line("Known columns", joined(m.known_columns));
    }
    if (!m.calendar.empty()) {
        std::string calendar = joined(m.calendar);
        // The offset is shown only when it is nonzero, as a sign and an absolute count of minutes.
        // For example, -300 prints "(UTC-300 min)".
        if (m.utc_offset_minutes != 0) {
            calendar += " (UTC" + std::string(m.utc_offset_minutes < 0 ? "-" : "+") +
                        std::to_string(std::abs(m.utc_offset_minutes)) + " min)";
        }
        text += line("Calendar", calendar);
    }
    text += line("Sequence length", std::to_string(m.seq_length));
    text += line("Horizon", std::to_string(m.future_horizon));
    text += line("Alignment", vantrel::target_alignment_to_string(m.target_alignment));
    text += line("Scaler", vantrel::scaler_kind_to_string(m.scaler_kind));
    if (!m.column_scaler_kinds.empty()) {
        std::string columns;
        for (const auto& [column, kind] : m.column_scaler_kinds) {
            columns += (columns.empty() ? "" : ", ") + column + "=" +
                       vantrel::scaler_kind_to_string(kind);
        }
        text += line("Column scalers", columns);
    }
    text += line("Fit end", m.fit_end ? utc_time(*m.fit_end) : "-");
    text += line("Time mode", m.time_mode == vantrel::TimeMode::UTC_NS ? "utc_ns" : "ordinal");
    if (m.date_column) {
        text += line("Date column", *m.date_column);
    }
    if (m.date_format) {
        text += line("Date format", *m.date_format);
    }
    // Optional settings (stride, gap) appear only when they differ from their unset form, which
    // keeps the summary short.
    if (m.window_stride != 1) {
        text += line("Window stride", std::to_string(m.window_stride));
    }
    if (m.max_gap) {
        text += line("Max gap", vantrel::format_duration(*m.max_gap));
    }
    if (!m.static_real_columns.empty() || !m.static_categorical_columns.empty()) {
        // Each static column with its kind, and a text column with its vocabulary's size.
        std::vector<std::string> columns;
        for (const std::string& column : m.static_real_columns) {
            columns.push_back(column + " (real)");
        }
        for (const std::string& column : m.static_categorical_columns) {
            const auto found = m.static_vocabularies.find(column);
            // A categorical column with no vocabulary entry is reported as having 0 categories.
            const std::size_t size = found != m.static_vocabularies.end() ? found->second.size() : 0;
            columns.push_back(column + " (categorical, " + std::to_string(size) + " categories)");
        }
        text += line("Static", joined(columns));
    }
    text += '\n';
    text += line("Tickers", std::to_string(m.total_tickers));
    text += line("Windows", std::to_string(m.total_windows));
    text += line("Input rows", std::to_string(m.total_input_rows));
    // The "keep" policy is not shown, so only policies that changed the data get a line.
    if (m.missing != "keep") {
        text += line("Missing values", m.missing);
    }
    if (m.duplicates != "keep") {
        text += line("Duplicate times", m.duplicates);
    }
    // What the data lacked: missing values by column, the tickers left without a window.
    for (const std::string& fact : vantrel::data_quality_facts(m)) {
        text += line("Data quality", fact);
    }
    if (!m.skipped_tickers.empty()) {
        std::vector<std::string> skipped;
        for (const auto& [ticker, reason] : m.skipped_tickers) {
            skipped.push_back(ticker + " (" + reason + ")");
        }
        text += line("Skipped", joined(skipped));
    }
    text += '\n';

    std::vector<std::vector<std::string>> rows;
    // The header gets one scaler column per target. Every row below appends its scaler cells in
    // the same target order, so the columns stay aligned.
    rows.push_back({"TICKER", "ROWS", "WINDOWS", "FIRST TIME", "LAST TIME"});
    for (const std::string& target : targets) {
        rows.back().push_back("TARGET SCALER (" + target + ")");
    }
    const auto time_or_dash = [](const std::optional<std::int64_t>& ns) {
        return ns ? compact_utc_time(*ns) : std::string("-");
    };
    for (const vantrel::TickerStats& stats : m.ticker_stats) {
        std::vector<std::string> row = {stats.ticker, std::to_string(stats.input_rows),
                                        std::to_string(stats.windows_created),
                                        time_or_dash(stats.first_time),
                                        time_or_dash(stats.last_time)};
        for (const std::string& target : targets) {
            // Finds the target's scaler by feature name among this ticker's scalers and uses the
            // first match. A ticker with no scaler for the target shows "-".
            const auto found = std::find_if(stats.feature_scalers.begin(),
                                            stats.feature_scalers.end(),
                                            [&target](const vantrel::FeatureScalerParams& f) {
                                                return f.feature == target;
                                            });
            row.push_back(found == stats.feature_scalers.end() ? "-"
                                                                : scaler_parameters(found->params));
        }
        rows.push_back(std::move(row));
    }
    return text + table(rows);
}

} // namespace

int run_info(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    // Only --json is declared here. Anything that parse_args rejects becomes a usage error under
    // this command's name.
    if (!parse_args(args, {{"--json", false}}, parsed, error)) {
        return usage_error(prog, error);
    }
    // Help is answered before the positional count is checked, so "--help" works without a
    // manifest argument.
    if (parsed.help) {
        print(help_text);
        return exit_ok;
    }
    if (parsed.positional.size() != 1) {
        return usage_error(prog, "expected one MANIFEST.json, got " +
                                     arguments(parsed.positional.size()));
    }
    fs::path path = parsed.positional[0];
    std::error_code ec;
    // A directory stands for the manifest inside it. Errors from the check are swallowed into ec,
    // so an unreadable or missing path is passed on as given and the read below reports it.
    if (fs::is_directory(path, ec)) {
        path /= vantrel::manifest_file_name;
    }
    vantrel::Result<vantrel::Manifest> read = vantrel::Manifest::read_from_file(path);
    // Any failure to read or parse the manifest becomes an operation failure carrying the
    // library's message.
    if (!read.is_ok()) {
        return operation_failed(prog, read.status.message);
    }
    if (parsed.has("--json")) {
        // with_ticker_codes ends at the closing brace, so the newline is added here.
        print(with_ticker_codes(read.value->to_json(), read.value->content) + "\n");
    } else {
        print(describe(read.value->content, path));
    }
    return exit_ok;
}

} // namespace quarnel_cli
