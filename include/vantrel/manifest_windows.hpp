#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vantrel/manifest.hpp"
#include "vantrel/windows.hpp"

namespace vantrel {

/// How to cut the windows of several tickers, processed in the order of `tickers`.
struct WindowSpec {
    std::vector<std::string> tickers;
    std::int64_t window_length = 0;
    std::int64_t step = 0;
    std::int64_t future_horizon = 0;
    bool has_target = false;
    /// Where the target rows lie, as in SingleTickerWindowSpec.
    TargetAlignment target_alignment = TargetAlignment::WindowStart;
};

/// Receives one window at a time; returning false stops the walk.
///
/// The functions below cut the windows with the manifest's window_stride (the `stride` field of
/// the SingleTickerWindowSpec argument is not used), so that they are the windows of the
/// dataset's files. A dataset built with a
/// max_gap fails them: its windows depend on the rows' times, which only its window files hold.
using WindowSink = std::function<bool(const WindowRow&)>;

/// Hands each window of one ticker, sized by `content`, to `sink` as soon as it is made.
bool make_windows_for_ticker_streaming(const SingleTickerWindowSpec& spec, const WindowSink& sink,
                                       std::string* error, const ManifestContent& content);

/// Streams the windows of every ticker of `spec` in order; stops at the first failure.
bool make_windows_streaming(const WindowSpec& spec, const WindowSink& sink, std::string* error,
                            const ManifestContent& content);

/// Every window of the tickers of `spec`, grouped by ticker; empty when a ticker fails.
std::vector<WindowRow> make_windows(const WindowSpec& spec, std::string* error,
                                    const ManifestContent& content);

/// Appends every window of the tickers of `spec` to the window manifest file at `path`.
bool build_and_write_manifest_parquet(const WindowSpec& spec, const std::string& path,
                                      std::string* error, const ManifestContent& content);

} // namespace vantrel
