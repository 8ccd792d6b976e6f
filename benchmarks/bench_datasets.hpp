#pragma once

// The generated input and the built datasets the load benchmarks share, made once under the
// bench-data directory and kept for later runs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "vantrel/config.hpp"
#include "vantrel/driver.hpp"

namespace bench {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The environment variable `name`, or `fallback` when it is unset or empty.
inline std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

/// Generates `tickers` CSV files of `rows` rows into `inputs` with examples/make_sample_data.py,
/// unless an earlier run completed them.
inline bool ensure_inputs(const fs::path& inputs, const std::string& python,
                          const std::string& tickers = "200", const std::string& rows = "20000") {
    if (fs::exists(inputs / ".complete")) {
        return true;
    }
    std::cout << "generating " << inputs << '\n' << std::flush;
    const std::string command = python + " examples/make_sample_data.py " + inputs.string() +
                                " --tickers " + tickers + " --rows " + rows + " --seed 7";
    if (std::system(command.c_str()) != 0) {
        return false;
    }
    std::ofstream(inputs / ".complete");
    return true;
}

/// Builds the standard configuration (OHLCV features, seq_length 64, horizon 1, target close)
/// of `inputs` into `output` once, with or without a row store; the build's progress lines go
/// to /dev/null.
inline bool ensure_built(const fs::path& inputs, const fs::path& output, bool store_rows = false) {
    if (fs::exists(output / "manifest.json")) {
        return true;
    }
    std::cout << "building " << output << '\n' << std::flush;
    const auto config = vantrel::create_config(
        inputs, output, {"open", "high", "low", "close", "volume"}, 64, 1, std::string("close"),
        vantrel::TimeMode::UTC_NS, false, vantrel::ScalerKind::Standard,
        vantrel::TargetAlignment::AfterWindow, std::nullopt, std::nullopt, std::nullopt,
        store_rows);
    if (!config.is_ok()) {
        std::cerr << config.status.message << '\n';
        return false;
    }
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    const auto built = vantrel::build_dataset(*config.value, 0);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(null_fd);
    ::close(saved);
    if (!built.is_ok()) {
        std::cerr << built.status.message << '\n';
        return false;
    }
    return true;
}

} // namespace bench
