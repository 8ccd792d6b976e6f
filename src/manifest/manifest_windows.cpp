/*
 * Makes the windows of each ticker from the manifest's per-ticker row count and recorded window
 * stride, without reading the rows. Each entry point first checks, through
 * check_windows_from_manifest, that the dataset was not built with a gap or missing-value filter,
 * since only then do the counts fix the windows. make_windows_for_ticker_streaming walks one
 * ticker's windows and hands each to a sink. make_windows_streaming runs it over the spec's
 * tickers, make_windows gathers all tickers into one vector, and build_and_write_manifest_parquet
 * streams every window into a parquet file.
 */
#include "vantrel/manifest_windows.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/status.hpp"
#include "vantrel/window_manifest.hpp"

namespace vantrel {

namespace {

// Stores the message only when an error output is given, and always returns false so callers can
// write `return fail(...)`.
bool fail(std::string* error, std::string message) {
    if (error) {
        *error = std::move(message);
    }
    return false;
}

// Windows left out for gaps depend on the rows' times, which a manifest does not hold: the window
// file is the only record of them.
constexpr const char* kGapWindowsMessage =
    "The dataset was built with a max_gap: which windows it left out for gaps depends on the "
    "rows' times, so the windows cannot be made from the manifest; read the window files";
// Likewise for windows left out because they read a missing value.
constexpr const char* kMissingWindowsMessage =
    "The dataset was built with missing='drop_windows': which windows it left out depends on the "
    "rows' values, so the windows cannot be made from the manifest; read the window files";

// Fails saying why the windows of `content` cannot be made from the manifest alone.
Status check_windows_from_manifest(const ManifestContent& content) {
    // The gap check comes first, so a dataset built with both a max_gap and dropped windows
    // reports the gap message.
    if (content.max_gap) {
        return Status::failure(ErrorCode::InvalidArgument, kGapWindowsMessage);
    }
    if (windows_filtered(content)) {
        return Status::failure(ErrorCode::InvalidArgument, kMissingWindowsMessage);
    }
    return Status{};
}

// The stride comes from the manifest, not the spec, so the windows match those the dataset was
// built with.
SingleTickerWindowSpec ticker_spec(const WindowSpec& spec, const std::string& ticker,
                                   const ManifestContent& content) {
    SingleTickerWindowSpec one;
    one.stride = content.window_stride;
    one.ticker = ticker;
    one.window_length = spec.window_length;
    one.step = spec.step;
    one.future_horizon = spec.future_horizon;
    one.has_target = spec.has_target;
    one.target_alignment = spec.target_alignment;
    return one;
}

} // namespace

bool make_windows_for_ticker_streaming(const SingleTickerWindowSpec& spec, const WindowSink& sink,
                                       std::string* error, const ManifestContent& content) {
    // Cleared first so that a message left from an earlier call is not read as this call's
    // failure.
    if (error) {
        error->clear();
    }
    // The ticker lookup comes before the manifest check, so an unknown ticker is reported even for
    // a dataset whose windows cannot be made.
    const TickerStats* stats = content.find_stats(spec.ticker);
    if (stats == nullptr) {
        return fail(error, "No TickerStats found for ticker: " + spec.ticker);
    }
    if (Status from_manifest = check_windows_from_manifest(content); !from_manifest.ok()) {
        return fail(error, std::move(from_manifest.message));
    }
    if (spec.window_length <= 0 || spec.step <= 0) {
        return fail(error, "Invalid window parameters: window_length and step must be positive.");
    }
    if (stats->input_rows == 0) {
        return fail(error, "Ticker has no input rows: " + spec.ticker);
    }
    // input_rows is unsigned 64-bit, and the cast at the next use is signed. A count above the
    // int64 maximum would turn negative, so it is refused here.
    if (stats->input_rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(error, "TickerStats input_rows exceeds supported range");
    }
    // One row at a time: the row is reused, so the ticker is copied once per call rather than
    // once per window.
    WindowRow row;
    row.ticker = spec.ticker;
    const auto input_rows = static_cast<std::int64_t>(stats->input_rows);
    // The stride the dataset was built with, so that the windows are the window file's.
    SingleTickerWindowSpec strided = spec;
    strided.stride = content.window_stride;
    // Fills the one reused row with the window's bounds and returns the sink's answer. A false
    // answer ends the walk, and the walk's false is then reported as the sink stopping.
    const auto visit = [&](std::int64_t start, std::int64_t end) {
        set_window_rows(strided, start, end, row);
        return sink(row);
    };
    if (!visit_window_walk(strided, input_rows, visit)) {
        return fail(error, "Window streaming stopped by sink for ticker: " + spec.ticker);
    }
    return true;
}

bool make_windows_streaming(const WindowSpec& spec, const WindowSink& sink, std::string* error,
                            const ManifestContent& content) {
    if (error) {
        error->clear();
    }
    // Tickers run in the spec's order. On the first failure the call returns, and windows already
    // passed to the sink for earlier tickers stay delivered.
    for (const std::string& ticker : spec.tickers) {
        if (content.find_stats(ticker) == nullptr) {
            return fail(error, "No TickerStats found for ticker: " + ticker);
        }
        if (!make_windows_for_ticker_streaming(ticker_spec(spec, ticker, content), sink, error,
                                               content)) {
            return false;
        }
    }
    return true;
}

std::vector<WindowRow> make_windows(const WindowSpec& spec, std::string* error,
                                    const ManifestContent& content) {
    // On failure the result is an empty vector; only the error output tells it apart from a
    // dataset with no windows.
    if (Status from_manifest = check_windows_from_manifest(content); !from_manifest.ok()) {
        fail(error, std::move(from_manifest.message));
        return {};
    }
    // Size the result once. A ticker that ends the call (absent, or failing its checks while an
    // error output is given) makes the result empty, so nothing is reserved then.
    std::uint64_t total = 0;
    for (const std::string& ticker : spec.tickers) {
        const TickerStats* stats = content.find_stats(ticker);
        if (stats == nullptr) {
            total = 0;
            break;
        }
        const bool valid = stats->input_rows > 0 && spec.window_length > 0 && spec.step > 0 &&
                           stats->input_rows <= static_cast<std::uint64_t>(
                                                    std::numeric_limits<std::int64_t>::max());
        // With no error output, a failing ticker cannot stop the second pass, so it is only left
        // out of the count. With an output, the call will return empty, so nothing is reserved.
        if (!valid) {
            if (error) {
                total = 0;
                break;
            }
            continue;
        }
        total += static_cast<std::uint64_t>(strided_window_count(
            window_count(static_cast<std::int64_t>(stats->input_rows), spec.window_length,
                         spec.step, spec.future_horizon),
            content.window_stride));
    }
    std::vector<WindowRow> result;
    result.reserve(static_cast<std::size_t>(total));
    for (const std::string& ticker : spec.tickers) {
        const TickerStats* stats = content.find_stats(ticker);
        if (stats == nullptr) {
            fail(error, "No TickerStats found for ticker: " + ticker);
            return {};
        }
        std::vector<WindowRow> rows =
            make_windows_for_ticker(ticker_spec(spec, ticker, content), error, stats);
        // Failure is seen only through a non-empty message. With a null error output, the loop
        // goes on and appends whatever the ticker returned.
        if (error && !error->empty()) {
            return {};
        }
        // Moving the rows avoids copying each row's ticker string.
        result.insert(result.end(), std::make_move_iterator(rows.begin()),
                      std::make_move_iterator(rows.end()));
    }
    return result;
}

bool build_and_write_manifest_parquet(const WindowSpec& spec, const std::string& path,
                                      std::string* error, const ManifestContent& content) {
    if (error) {
        error->clear();
    }
    // Each window is appended to the file at `path`. A false return from the append stops the
    // stream at that window.
    const WindowSink sink = [&path, error](const WindowRow& row) {
        return append_windows_manifest_parquet(path, row, error);
    };
    const bool ok = make_windows_streaming(spec, sink, error, content);
    // Makes sure a failure never returns with an empty message when an error output was given.
    if (!ok && error && error->empty()) {
        *error = "make_windows_streaming failed";
    }
    return ok;
}

} // namespace vantrel
