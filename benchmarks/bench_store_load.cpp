// Loading the standard generated dataset (200 tickers x 20,000 rows, seq_length 64, 5 features,
// a target) from its row store, phase by phase: get_dataset with the time of each phase of the
// load against one copy into a fresh block of the size of X and Y, and open_dataset with the
// time to its first batch of 1024 windows against the same from the CSV files.
// QUARNEL_STORE_BENCH_TICKERS / _ROWS make a smaller dataset for a quick run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench_datasets.hpp"
#include "vantrel/config.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel/batch_stream.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel_internal/load_profile.hpp"

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::ensure_built;
using bench::ensure_inputs;
using bench::env_or;
using bench::seconds_since;

// One copy of `source` into a fresh block of its size, as NumPy's copy of an array does.
double copy_seconds(const vantrel::TensorData& source) {
    const auto start = Clock::now();
    vantrel::TensorData copy;
    copy.resize(source.size());
    std::memcpy(copy.data(), source.data(), source.size() * sizeof(float));
    return seconds_since(start);
}

// Seconds from open_dataset to the first batch of 1024 windows, and the open alone.
bool first_batch(const fs::path& manifest, double& total, double& open) {
    const auto start = Clock::now();
    auto opened = vantrel::open_dataset(manifest, 1.0, 0, 7);
    if (!opened.is_ok()) {
        std::cerr << opened.status.message << '\n';
        return false;
    }
    open = seconds_since(start);
    auto dataset = std::make_shared<const vantrel::WindowDataset>(std::move(*opened.value));
    vantrel::BatchOptions options;
    options.batch_size = 1024;
    options.seed = 1;
    vantrel::BatchStream stream(dataset, options);
    vantrel::WindowBatch batch;
    const auto got = stream.next(batch, std::chrono::seconds(60));
    if (!got.ok() || *got.value != vantrel::BatchStream::Next::Ready) {
        return false;
    }
    total = seconds_since(start);
    return true;
}

} // namespace

int main() {
    const fs::path data = fs::absolute(env_or("QUARNEL_BENCH_DATA", "build/bench-data"));
    const std::string python = env_or("QUARNEL_PYTHON", ".venv/bin/python");
    const std::string tickers = env_or("QUARNEL_STORE_BENCH_TICKERS", "200");
    const std::string rows = env_or("QUARNEL_STORE_BENCH_ROWS", "20000");
    const std::string sizes = tickers + "x" + rows;
    const fs::path inputs = data / ("tickers_" + sizes);
    const fs::path csv_output = data / ("load_" + sizes + "_seq64");
    const fs::path store_output = data / ("store_" + sizes + "_seq64");
    if (!ensure_inputs(inputs, python, tickers, rows) ||
        !ensure_built(inputs, csv_output, false) || !ensure_built(inputs, store_output, true)) {
        return 1;
    }
    const auto read = vantrel::Manifest::read_from_file(store_output / "manifest.json");
    if (!read.is_ok()) {
        std::cerr << read.status.message << '\n';
        return 1;
    }
    const vantrel::ManifestContent& manifest = read.value->content;

    // Loads and copies in turns, best of three of each.
    vantrel::LoadProfile profile;
    double load = 1e30;
    double copy = 1e30;
    double bytes = 0.0;
    for (int run = 0; run < 3; ++run) {
        vantrel::LoadProfile run_profile;
        const auto start = Clock::now();
        auto loaded = vantrel::get_dataset_profiled(manifest, 1.0, 0, 7, &run_profile);
        const double seconds = seconds_since(start);
        if (!loaded.is_ok()) {
            std::cerr << loaded.status.message << '\n';
            return 1;
        }
        if (seconds < load) {
            load = seconds;
            profile = run_profile;
        }
        vantrel::TensorData joined;
        joined.resize(loaded.value->X.data.size() + loaded.value->Y.data.size());
        std::fill(joined.begin(), joined.end(), 1.0f);
        bytes = static_cast<double>(joined.size() * sizeof(float));
        loaded = {};
        copy = std::min(copy, copy_seconds(joined));
    }
    std::printf("get_dataset from the store, X + Y %.3f GB\n", bytes / 1e9);
    std::printf("  load (best of 3)        %.3f s  (select %.3f, map %.3f, checks %.3f, "
                "scale %.3f, fill %.3f)\n",
                load, profile.select_seconds, profile.csv_seconds, profile.check_seconds,
                profile.scale_seconds, profile.fill_seconds);
    std::printf("  copy into a fresh block %.3f s\n", copy);
    std::printf("  load / copy             %.2fx\n", load / copy);

    double csv_total = 1e30;
    double csv_open = 1e30;
    double store_total = 1e30;
    double store_open = 1e30;
    for (int run = 0; run < 3; ++run) {
        double total = 0.0;
        double open = 0.0;
        if (!first_batch(csv_output / "manifest.json", total, open)) {
            return 1;
        }
        csv_total = std::min(csv_total, total);
        csv_open = std::min(csv_open, open);
        if (!first_batch(store_output / "manifest.json", total, open)) {
            return 1;
        }
        store_total = std::min(store_total, total);
        store_open = std::min(store_open, open);
    }
    std::printf("time to the first batch of open_dataset (best of 3)\n");
    std::printf("  from the CSV files      %.3f s  (open %.3f)\n", csv_total, csv_open);
    std::printf("  from the store          %.3f s  (open %.3f)\n", store_total, store_open);
    std::printf("  store / CSV             %.3fx\n", store_total / csv_total);
    return 0;
}
