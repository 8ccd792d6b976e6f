// quarnel build: create_config and a build, with a progress bar on a terminal.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "cli.hpp"
#include "vantrel/calendar.hpp"
#include "vantrel/config.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/scaler_json.hpp"
#include "vantrel/static_table.hpp"
#include "vantrel/ticker_name.hpp"

namespace quarnel_cli {

namespace {

// Put before every usage and failure message this command prints, e.g. "quarnel build: missing
// --features".
constexpr const char* prog = "quarnel build";

constexpr std::string_view help_text =
    "Usage: quarnel build INPUT_DIR OUTPUT_DIR --features COLUMNS --seq-length N --horizon N\n"
    "                     [--target COLUMN | --targets COLUMNS] [--scale-targets]\n"
    "                     [--scaler KIND] [--fit-end TIME]\n"
    "                     [--target-alignment ALIGNMENT] [--tickers NAMES]\n"
    "                     [--date-format LAYOUT] [--date-column NAME] [--on-error ACTION]\n"
    "                     [--store-rows] [--window-stride K] [--max-gap DURATION]\n"
    "                     [--known COLUMNS] [--calendar FEATURES] [--utc-offset MINUTES]\n"
    "                     [--missing POLICY] [--duplicates POLICY]\n"
    "                     [--static PATH] [--threads N] [--quiet]\n"
    "\n"
    "Builds a dataset from the CSV files of INPUT_DIR (one per ticker): one window file per\n"
    "ticker and manifest.json in OUTPUT_DIR, which is created when missing.\n"
    "\n"
    "  --features COLUMNS  comma-separated feature columns, e.g. open,high,low,close\n"
    "  --seq-length N      input rows per window, more than 0\n"
    "  --horizon N         target rows per window, more than 0\n"
    "  --target COLUMN     the target column (default: no target)\n"
    "  --targets COLUMNS   comma-separated target columns, for several targets\n"
    "  --scale-targets     scale each target as its column's scaler scales it in the\n"
    "                      inputs (default: targets in raw units)\n"
    "  --scaler KIND       none, standard (the default), zero_standard, log_standard,\n"
    "                      min_max or robust; COLUMN=KIND items give a feature or the\n"
    "                      target column its own kind, e.g. robust,volume=log_standard\n"
    "  --fit-end TIME      fit the scalers only on rows before TIME (a date, a date and\n"
    "                      time, YYYY, YYYY-MM or epoch nanoseconds), so that later rows\n"
    "                      can be held out without leaking into the scaling\n"
    "  --target-alignment ALIGNMENT\n"
    "                      after_window (the default: targets follow the window) or\n"
    "                      window_start (targets from the window's first row)\n"
    "  --tickers NAMES     comma-separated tickers to build (default: every CSV file)\n"
    "  --date-format LAYOUT\n"
    "                      read the date cells with this layout, e.g. %m/%d/%Y or\n"
    "                      '%d.%m.%Y %H:%M' (%Y %y %m %d %H %M %S %f %z %b %%)\n"
    "  --date-column NAME  the timestamp column's header (default: the first column,\n"
    "                      which must be Date)\n"
    "  --on-error ACTION   fail (the default) or skip: leave out a ticker that fails and\n"
    "                      list it in the manifest\n"
    "  --store-rows        also write each ticker's rows as .npy files, which loads then\n"
    "                      read (or map) instead of the CSV files\n"
    "  --window-stride K   keep every K-th window, counted back from each ticker's newest\n"
    "                      (default 1: every window)\n"
    "  --max-gap DURATION  leave out windows whose rows (targets included) have two\n"
    "                      consecutive rows further apart than DURATION: a number and a\n"
    "                      unit among ns, us, ms, s, min, h, D, W, e.g. 4D or 90min\n"
    "  --known COLUMNS     comma-separated columns known ahead (planned events): after\n"
    "                      the features in X, and for the target rows in X_future\n"
    "  --calendar FEATURES comma-separated calendar features of each row's time, each a\n"
    "                      sine/cosine pair known ahead like --known: minute_of_hour,\n"
    "                      hour_of_day, day_of_week, day_of_month, day_of_year,\n"
    "                      week_of_year, month_of_year\n"
    "  --utc-offset MINUTES\n"
    "                      read the times for the calendar features at this fixed offset\n"
    "                      from UTC, e.g. -300 (default 0)\n"
    "  --missing POLICY    what to do with missing values (empty or unparseable cells,\n"
    "                      log_standard values at or below -1) in the columns read:\n"
    "                      keep (the default: NaN, counted), drop_windows (no window\n"
    "                      reads one), ffill (fill from the row before; leading rows\n"
    "                      without a value are dropped) or fail\n"
    "  --duplicates POLICY what to do with rows of equal times: keep (the default),\n"
    "                      first or last (one row per time) or fail\n"
    "  --static PATH       a CSV file of per-ticker attributes (a 'ticker' column, one row\n"
    "                      per ticker): numbers are scaled, text becomes category codes;\n"
    "                      every ticker built needs a row\n"
    "  --threads N         worker threads (default 0: one per processor; at most 4 per processor)\n"
    "  --quiet             print only the summary\n"
    "  -h, --help          show this help\n"
    "\n"
    "On a terminal a progress bar (tickers, MB/s, time left) replaces the lines printed for\n"
    "each ticker. Ctrl-C stops the build; a stopped build writes no manifest.\n";

// Set by the first Ctrl-C; the build's watcher turns it into a stop.
volatile std::sig_atomic_t interrupted = 0;

// Only sets the flag and does no other work inside the handler; the build's watcher reads it.
extern "C" void on_interrupt(int) { interrupted = 1; }

// The first Ctrl-C asks the build to stop; the handler resets itself, so a second one ends the
// process the usual way.
void catch_interrupt() {
    // Value-initialised, so every field not set below starts zeroed.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // No other signals are blocked while the handler runs.
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

// Splits on every comma and trims nothing: "open,close" gives {"open","close"}, "a,,b" keeps the
// empty middle item, a trailing comma yields an empty last item, and an empty text yields no items
// at all.
std::vector<std::string> split_columns(const std::string& text) {
    std::vector<std::string> columns;
    if (text.empty()) {
        return columns;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // When no comma is left, comma is npos and the length npos - start runs past the end, so
        // substr takes the rest of the text, e.g. "close" from start 5 in "open,close".
        columns.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            return columns;
        }
        start = comma + 1;
    }
}

// Rounds to whole seconds, then prints H:MM:SS from one hour up and M:SS below it: 3725.4 s gives
// "1:02:05", 65 s gives "1:05".
std::string format_duration(double seconds) {
    const auto total = static_cast<std::uint64_t>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(total / 3600),
                      static_cast<unsigned long long>(total / 60 % 60),
                      static_cast<unsigned long long>(total % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu",
                      static_cast<unsigned long long>(total / 60),
                      static_cast<unsigned long long>(total % 60));
    }
    // Returned as a std::string built from the buffer; 32 bytes hold even the largest 64-bit hour
    // count with both separators and the terminator.
    return text;
}

// One line on the terminal, redrawn in place: a bar, tickers done of the total, the CSV bytes
// read per second and the time left at the rate so far. Ended with a line feed once every ticker
// is done, so the build's next lines start below it.
class ProgressBar {
public:
    // The clock starts at construction, so the rate and the time left also count any setup done
    // before the first draw.
    ProgressBar() : start_(std::chrono::steady_clock::now()) {}

    void draw(const vantrel::Progress& progress) {
        // Once the line has been ended, any later call does nothing, so no second bar appears
        // below the finished one.
        if (ended_) {
            return;
        }
        constexpr std::uint64_t width = 30;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // Hashes in proportion to the tickers done: 3 of 10 gives 30*3/10 = 9 hashes and 21
        // dashes; a total of zero gives no hashes instead of dividing by zero.
        const std::uint64_t filled =
            progress.total == 0 ? 0 : width * progress.done / progress.total;
        // A zero elapsed time shows 0.0 MB/s instead of dividing by zero.
        const double mb_per_s = elapsed > 0 ? static_cast<double>(progress.bytes) / 1e6 / elapsed
                                            : 0.0;
        std::string left = "--:--";
        // Time left extrapolates the mean time per ticker so far: 4 of 10 done after 20 s gives
        // 20*6/4 = 30 s, shown as "0:30"; with none done it stays "--:--".
        if (progress.done == progress.total) {
            left = format_duration(0);
        } else if (progress.done > 0) {
            left = format_duration(elapsed * static_cast<double>(progress.total - progress.done) /
                                   static_cast<double>(progress.done));
        }
        char numbers[160];
        std::snprintf(numbers, sizeof numbers, "] %llu/%llu tickers  %.1f MB/s  %s left",
                      static_cast<unsigned long long>(progress.done),
                      static_cast<unsigned long long>(progress.total), mb_per_s, left.c_str());
        // The leading carriage return moves the cursor to the line's start, so each draw
        // overwrites the previous one instead of adding a line.
        std::string line = "\r[" + std::string(filled, '#') + std::string(width - filled, '-') +
                           numbers;
        // Blanks over whatever a longer previous line left.
        const std::size_t length = line.size();
        if (length < drawn_) {
            line.append(drawn_ - length, ' ');
        }
        // Records the unpadded length, since the next draw only has to blank text that was
        // actually written; the padding was blank already.
        drawn_ = length;
        // The last draw adds the line feed and marks the bar ended, so end() adds no second one; a
        // total of zero ends it on the first draw, since 0 equals 0.
        if (progress.done == progress.total) {
            line += '\n';
            ended_ = true;
        }
        print(line);
    }

    // Ends a line the build left unfinished (a failed or stopped build).
    void end() {
        // Prints nothing if the bar never drew (no terminal, --quiet, or no progress reported) or
        // already ended its line.
        if (drawn_ != 0 && !ended_) {
            print("\n");
            ended_ = true;
        }
    }

private:
    std::chrono::steady_clock::time_point start_;
    // Length of the last line drawn without padding; zero means nothing has been drawn, which
    // end() relies on.
    std::size_t drawn_ = 0;
    // True once the line feed is written; draw and end then do nothing.
    bool ended_ = false;
};

} // namespace

// Checks every option, builds the config with create_config, reads the optional static table, then
// runs the Driver with a watcher that draws the bar and turns Ctrl-C into a stop. Returns
// exit_usage for bad arguments, exit_failed when the config, the static table or the build fails,
// and exit_ok otherwise.
int run_build(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    std::string error;
    // An option the help lists but this table lacks would be rejected by parse_args as unknown.
    const std::vector<OptionSpec> specs = {
        {"--features", true},    {"--seq-length", true},       {"--horizon", true},
        {"--target", true},      {"--scaler", true},           {"--threads", true},
        {"--fit-end", true},     {"--target-alignment", true}, {"--tickers", true},
        {"--date-format", true}, {"--date-column", true},      {"--on-error", true},
        {"--store-rows", false}, {"--window-stride", true}, {"--max-gap", true},
        {"--targets", true},     {"--scale-targets", false},   {"--quiet", false},
        {"--known", true},       {"--calendar", true},         {"--utc-offset", true},
        {"--static", true},      {"--missing", true},          {"--duplicates", true}};
    if (!parse_args(args, specs, parsed, error)) {
        return usage_error(prog, error);
    }
    // Checked before the required arguments, so --help works even when they are missing; an
    // unknown option still fails first, in parse_args.
    if (parsed.help) {
        print(help_text);
        return exit_ok;
    }
    if (parsed.positional.size() != 2) {
        return usage_error(prog, "expected INPUT_DIR and OUTPUT_DIR, got " +
                                     arguments(parsed.positional.size()));
    }
    for (const char* required : {"--features", "--seq-length", "--horizon"}) {
        if (!parsed.has(required)) {
            return usage_error(prog, std::string("missing ") + required);
        }
    }
    constexpr auto any = std::numeric_limits<std::uint64_t>::max();
    // Any whole number up to the 64-bit maximum passes here, zero included; the value can be
    // dereferenced because its presence was checked above.
    const auto seq_length = parse_count(*parsed.value("--seq-length"), any);
    if (!seq_length) {
        return usage_error(prog, "--seq-length must be a whole number, not '" +
                                     *parsed.value("--seq-length") + "'");
    }
    const auto horizon = parse_count(*parsed.value("--horizon"), any);
    if (!horizon) {
        return usage_error(prog, "--horizon must be a whole number, not '" +
                                     *parsed.value("--horizon") + "'");
    }
    std::uint64_t threads = 0;
    if (const auto text = parsed.value("--threads")) {
        // Capped at the 32-bit maximum so that the cast when the Driver is made keeps the value.
        const auto count = parse_count(*text, std::numeric_limits<std::uint32_t>::max());
        if (!count) {
            return usage_error(prog, "--threads must be a whole number, not '" + *text + "'");
        }
        threads = *count;
    }
    // --scaler robust or --scaler robust,volume=log_standard: a kind without a column is every
    // other column's, COLUMN=KIND gives a column its own.
    vantrel::ScalerKind scaler = vantrel::ScalerKind::Standard;
    std::vector<std::pair<std::string, vantrel::ScalerKind>> column_scalers;
    if (const auto text = parsed.value("--scaler")) {
        bool default_given = false;
        // For "robust,volume=log_standard", "robust" has no '=' and becomes the default kind,
        // while "volume=log_standard" appends ("volume", log_standard) to column_scalers; each
        // kind is checked before its role, so a bad kind is reported first.
        for (const std::string& item : split_columns(*text)) {
            const std::size_t equals = item.find('=');
            const std::string kind_text =
                equals == std::string::npos ? item : item.substr(equals + 1);
            const auto kind = vantrel::scaler_kind_from_string(kind_text);
            if (!kind) {
                return usage_error(prog, "unknown scaler '" + kind_text +
                                             "' (none, standard, zero_standard, log_standard, "
                                             "min_max or robust)");
            }
            if (equals != std::string::npos) {
                column_scalers.emplace_back(item.substr(0, equals), *kind);
            } else if (default_given) {
                return usage_error(prog, "--scaler has two kinds without a column in '" + *text +
                                             "'");
            } else {
                default_given = true;
                scaler = *kind;
            }
        }
    }
    std::optional<std::int64_t> fit_end;
    if (const auto text = parsed.value("--fit-end")) {
        fit_end = vantrel::parse_time_text(*text);
        if (!fit_end) {
            return usage_error(prog, "--fit-end is not a date or time: '" + *text + "'");
        }
    }
    vantrel::TargetAlignment alignment = vantrel::TargetAlignment::AfterWindow;
    if (const auto text = parsed.value("--target-alignment")) {
        const auto parsed_alignment = vantrel::target_alignment_from_string(*text);
        if (!parsed_alignment) {
            return usage_error(prog, "unknown target alignment '" + *text +
                                         "' (after_window or window_start)");
        }
        alignment = *parsed_alignment;
    }
    vantrel::OnError on_error = vantrel::OnError::Fail;
    if (const auto text = parsed.value("--on-error")) {
        const auto parsed_on_error = vantrel::on_error_from_string(*text);
        if (!parsed_on_error) {
            return usage_error(prog, "--on-error must be 'fail' or 'skip', not '" + *text + "'");
        }
        on_error = *parsed_on_error;
    }
    std::int64_t window_stride = 1;
    if (const auto text = parsed.value("--window-stride")) {
        // Bounded by the signed 64-bit maximum so the cast below keeps the value; 0 is rejected
        // along with text that is not a number.
        const auto stride = parse_count(*text, std::numeric_limits<std::int64_t>::max());
        if (!stride || *stride < 1) {
            return usage_error(prog, "--window-stride must be a whole number of at least 1, not '" +
                                         *text + "'");
        }
        window_stride = static_cast<std::int64_t>(*stride);
    }
    std::optional<std::int64_t> max_gap;
    if (const auto text = parsed.value("--max-gap")) {
        // The Result holds either the duration or a status whose message follows the option's name
        // in the error.
        vantrel::Result<std::int64_t> gap = vantrel::parse_duration(*text);
        if (!gap.is_ok()) {
            return usage_error(prog, "--max-gap: " + gap.status.message);
        }
        max_gap = *gap.value;
    }
    std::int64_t utc_offset_minutes = 0;
    if (const auto text = parsed.value("--utc-offset")) {
        // The sign is stripped here because parse_count accepts digits only: "-300" parses 300 and
        // becomes -300, while "+300" and a lone "-" are rejected. The magnitude may not exceed
        // max_utc_offset_minutes; parse_args takes "-300" as the value even though it starts with
        // '-'.
        const bool negative = !text->empty() && text->front() == '-';
        const auto minutes = parse_count(negative ? text->substr(1) : *text,
                                         static_cast<std::uint64_t>(
                                             vantrel::max_utc_offset_minutes));
        if (!minutes) {
            return usage_error(prog, "--utc-offset must be whole minutes within a day either "
                                     "way, not '" + *text + "'");
        }
        utc_offset_minutes = (negative ? -1 : 1) * static_cast<std::int64_t>(*minutes);
    }
    const bool quiet = parsed.has("--quiet");

    // Options not given pass empty vectors or absent values, and --missing and --duplicates pass
    // "keep" when absent; a config that fails returns exit_failed, not a usage error.
    vantrel::Result<vantrel::DatasetConfig> config = vantrel::create_config(
        parsed.positional[0], parsed.positional[1], split_columns(*parsed.value("--features")),
        *seq_length, *horizon, parsed.value("--target"), vantrel::TimeMode::UTC_NS, false, scaler,
        alignment, fit_end, parsed.value("--date-format"), parsed.value("--date-column"),
        parsed.has("--store-rows"), window_stride, max_gap, std::move(column_scalers),
        parsed.has("--targets") ? split_columns(*parsed.value("--targets"))
                                : std::vector<std::string>{},
        parsed.has("--scale-targets"),
        parsed.has("--known") ? split_columns(*parsed.value("--known")) : std::vector<std::string>{},
        parsed.has("--calendar") ? split_columns(*parsed.value("--calendar"))
                                 : std::vector<std::string>{},
        utc_offset_minutes, parsed.value("--missing").value_or("keep"),
        parsed.value("--duplicates").value_or("keep"));
    if (!config.is_ok()) {
        return operation_failed(prog, config.status.message);
    }

    // Declared before driver, so it outlives the run that reads it through the raw pointer in
    // driver.static_table.
    std::optional<vantrel::StaticTable> statics;
    if (const auto path = parsed.value("--static")) {
        vantrel::Result<vantrel::StaticTable> read = vantrel::read_static_csv(*path, "ticker");
        if (!read.is_ok()) {
            return operation_failed(prog, read.status.message);
        }
        statics = std::move(*read.value);
    }

    vantrel::Driver driver(std::move(*config.value), static_cast<std::uint32_t>(threads));
    driver.on_error = on_error;
    driver.static_table = statics ? &*statics : nullptr;
    if (const auto text = parsed.value("--tickers")) {
        // Named as discovery names them: the file's stem without blanks, upper-cased.
        std::vector<std::string> tickers;
        for (const std::string& name : split_columns(*text)) {
            // ".csv" is appended so that each name given goes through the same file-name mapping
            // as the tickers found in INPUT_DIR.
            tickers.push_back(vantrel::ticker_name_of_file(name + ".csv"));
        }
        driver.tickers = std::move(tickers);
    }
    // Without a terminal the build prints its usual lines, which logs and pipes keep.
    const bool bar = !quiet && ::isatty(STDOUT_FILENO) == 1;
    driver.verbose = !quiet;
    // With the bar shown, the per-ticker lines are turned off, since they would break the line the
    // bar redraws in place.
    driver.ticker_lines = !bar;
    ProgressBar progress_bar;
    catch_interrupt();
    driver.control.interval = std::chrono::milliseconds(100);
    driver.control.watch = [&](const vantrel::Progress& progress) {
        if (bar) {
            progress_bar.draw(progress);
        }
        // Returns true to keep the build going; after the first Ctrl-C it returns false from then
        // on, since the flag is never cleared.
        return interrupted == 0;
    };
    const vantrel::DriverResult result = driver.run();
    // Ends a half-drawn bar before any error or warning is printed, so those start on a line of
    // their own.
    progress_bar.end();
    // Restores the default Ctrl-C action, which matters when no Ctrl-C arrived and the handler is
    // still installed.
    std::signal(SIGINT, SIG_DFL);
    if (!result.success) {
        return operation_failed(prog, result.message);
    }
    // Skipped tickers leave the build successful; each one is reported on standard error.
    for (const auto& [ticker, reason] : driver.manifest().content.skipped_tickers) {
        print_error("quarnel build: warning: skipped ticker " + ticker + ": " + reason + "\n");
    }
    if (quiet) {
        // The run went with verbose off under --quiet; it is set just before print_summary so that
        // the summary is still printed.
        driver.verbose = true;
        driver.print_summary(result);
    }
    return exit_ok;
}

} // namespace quarnel_cli
