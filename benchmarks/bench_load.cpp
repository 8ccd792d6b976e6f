// Loading the standard generated dataset (200 tickers x 20,000 rows, seq_length 64, 5 features,
// a target): the load time against reading the same CSV files, the fill phase's GB/s against a
// NumPy copy of an array of the size of X and Y, and the peak memory of the load against X + Y +
// the CSV frames.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench_datasets.hpp"
#include "vantrel_internal/load_profile.hpp"
#include "vantrel/catalog.hpp"
#include "vantrel/config.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/thread_pool.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::ensure_built;
using bench::ensure_inputs;
using bench::env_or;
using bench::seconds_since;

// A field of /proc/self/status in bytes (its "kB" figures times 1024).
double proc_status_bytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stod(line.substr(field.size() + 1)) * 1024.0;
        }
    }
    return 0.0;
}

// Resets the peak resident size so that the next peak belongs to the load alone.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double gb(double bytes) { return bytes / 1e9; }

// Reads every CSV file of the dataset on a pool, as the load's CSV phase does; returns the
// seconds and the bytes the frames hold.
double time_csv_reading(const vantrel::ManifestContent& manifest, double& frame_bytes) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(manifest.input_dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".csv") {
            files.push_back(entry.path());
        }
    }
    std::vector<vantrel::CsvFrame> frames(files.size());
    const auto start = Clock::now();
    {
        vantrel::ThreadPool pool(0);
        pool.parallel_for(files.size(), [&](std::uint64_t i) {
            std::string error;
            if (!vantrel::CsvIO::read_time_series_csv(files[i], &frames[i], error)) {
                throw std::runtime_error(error);
            }
        });
    }
    const double seconds = seconds_since(start);
    frame_bytes = 0.0;
    for (const auto& frame : frames) {
        frame_bytes += static_cast<double>(frame.timestamps.size() * sizeof(std::int64_t));
        for (const auto& column : frame.columns) {
            frame_bytes += static_cast<double>(column.size() * sizeof(double));
        }
    }
    return seconds;
}

// GB/s of numpy's copy of a float32 array of `bytes`, best of three, in the venv's interpreter.
double numpy_copy_gbs(const std::string& python, double bytes) {
    const fs::path script =
        fs::temp_directory_path() / ("bench_load_copy_" + std::to_string(::getpid()) + ".py");
    std::ofstream(script) << "import sys, time\nimport numpy as np\n"
                             "a = np.ones(int(float(sys.argv[1]) // 4), dtype=np.float32)\n"
                             "best = float('inf')\n"
                             "for _ in range(3):\n"
                             "    t = time.perf_counter()\n"
                             "    b = a.copy()\n"
                             "    best = min(best, time.perf_counter() - t)\n"
                             "    del b\n"
                             "print(a.nbytes / best / 1e9)\n";
    const std::string command = python + " " + script.string() + " " + std::to_string(bytes);
    FILE* pipe = ::popen(command.c_str(), "r");
    double result = 0.0;
    if (pipe != nullptr) {
        if (std::fscanf(pipe, "%lf", &result) != 1) {
            result = 0.0;
        }
        ::pclose(pipe);
    }
    fs::remove(script);
    return result;
}

} // namespace

int main() {
    const fs::path data = fs::absolute(env_or("QUARNEL_BENCH_DATA", "build/bench-data"));
    const std::string python = env_or("QUARNEL_PYTHON", ".venv/bin/python");
    const fs::path inputs = data / "tickers_200x20000";
    const fs::path output = data / "load_200x20000_seq64";
    if (!ensure_inputs(inputs, python) || !ensure_built(inputs, output)) {
        return 1;
    }
    const auto read = vantrel::Manifest::read_from_file(output / "manifest.json");
    if (!read.is_ok()) {
        std::cerr << read.status.message << '\n';
        return 1;
    }
    const vantrel::ManifestContent& manifest = read.value->content;

    double frame_bytes = 0.0;
    const double csv_seconds = time_csv_reading(manifest, frame_bytes);

    // Best of two loads: the first touch of fresh memory in a virtual machine can cost far more
    // than the load itself, and the NumPy figure below is a best of three as well.
    vantrel::LoadProfile profile;
    double load_seconds = 0.0;
    double peak_growth = 0.0;
    double x_bytes = 0.0;
    double y_bytes = 0.0;
    std::int64_t windows = 0;
    for (int run = 0; run < 2; ++run) {
        const double rss_before = proc_status_bytes("VmRSS");
        reset_peak_rss();
        vantrel::LoadProfile run_profile;
        const auto start = Clock::now();
        auto loaded = vantrel::get_dataset_profiled(manifest, 1.0, 0, 7, &run_profile);
        const double seconds = seconds_since(start);
        const double growth = proc_status_bytes("VmHWM") - rss_before;
        if (!loaded.is_ok()) {
            std::cerr << loaded.status.message << '\n';
            return 1;
        }
        if (run == 0 || seconds < load_seconds) {
            load_seconds = seconds;
            profile = run_profile;
        }
        peak_growth = std::max(peak_growth, growth);
        x_bytes = static_cast<double>(loaded.value->X.data.size() * sizeof(float));
        y_bytes = static_cast<double>(loaded.value->Y.data.size() * sizeof(float));
        windows = loaded.value->n_windows();
    }

    const double tensor_bytes = x_bytes + y_bytes;
    const double fill_gbs = gb(tensor_bytes) / profile.fill_seconds;
    const double copy_gbs = numpy_copy_gbs(python, tensor_bytes);
    const double copy_seconds = copy_gbs > 0 ? gb(tensor_bytes) / copy_gbs : 0.0;
    const double load_budget = csv_seconds + 2.0 * copy_seconds;
    const double memory_budget = 1.1 * (tensor_bytes + frame_bytes);

    std::printf("load of %lld windows (seq_length 64, 5 features, horizon 1)\n",
                static_cast<long long>(windows));
    std::printf("  X bytes                 %.3f GB\n", gb(x_bytes));
    std::printf("  Y bytes                 %.3f GB\n", gb(y_bytes));
    std::printf("  CSV frames              %.3f GB\n", gb(frame_bytes));
    std::printf("  load time (best of 2)   %.3f s  (windows %.3f, csv %.3f, checks %.3f, "
                "scale %.3f, fill %.3f)\n",
                load_seconds, profile.select_seconds, profile.csv_seconds, profile.check_seconds,
                profile.scale_seconds, profile.fill_seconds);
    std::printf("  CSV reading alone       %.3f s\n", csv_seconds);
    std::printf("  fill                    %.2f GB/s\n", fill_gbs);
    std::printf("  NumPy copy              %.2f GB/s  (%.3f s for the same bytes)\n", copy_gbs,
                copy_seconds);
    std::printf("  fill / NumPy copy       %.2fx  (target >= 0.5x)  %s\n", fill_gbs / copy_gbs,
                fill_gbs >= 0.5 * copy_gbs ? "ok" : "MISSED");
    std::printf("  load / (CSV + 2 copies) %.2fx  (target <= 1.0x: %.3f s)  %s\n",
                load_seconds / load_budget, load_budget,
                load_seconds <= load_budget ? "ok" : "MISSED");
    std::printf("  peak memory of the load %.3f GB  (target <= %.3f GB: X + Y + frames + 10%%)"
                "  %s\n",
                gb(peak_growth), gb(memory_budget), peak_growth <= memory_budget ? "ok" : "MISSED");
    return 0;
}
