// Builds the standard generated dataset (200 tickers x 20,000 rows x 5 value columns) and compares
// the whole build with the CSV reader alone over the same files, at the same thread count, and
// the build with 1 thread against 2 threads. The build's progress lines are sent to /dev/null.
#include "vantrel/csv_io.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/thread_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 7;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path ensure_standard_dataset() {
    const fs::path root = fs::path(__FILE__).parent_path().parent_path();
    const char* env_data = std::getenv("QUARNEL_BENCH_DATA");
    const fs::path data = env_data != nullptr ? fs::path(env_data) : root / "build" / "bench-data";
    const fs::path standard = data / "tickers_200x20000";
    if (!fs::exists(standard / ".complete")) {
        const char* env_python = std::getenv("QUARNEL_PYTHON");
        const std::string python =
            env_python != nullptr ? env_python : (root / ".venv" / "bin" / "python").string();
        const fs::path script = root / "examples" / "make_sample_data.py";
        const std::string command = python + " " + script.string() + " " + standard.string() +
                                    " --tickers 200 --rows 20000 --seed 7";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("could not generate " + standard.string());
        }
        std::FILE* done = std::fopen((standard / ".complete").c_str(), "w");
        if (done != nullptr) {
            std::fclose(done);
        }
    }
    return standard;
}

std::vector<fs::path> csv_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".csv") {
            files.push_back(entry.path());
        }
    }
    return files;
}

// Reads every file with the CSV reader alone, spread over `threads` workers like the build.
double time_reader(const std::vector<fs::path>& files, unsigned threads, std::uint64_t& cells) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> counts(files.size());
    {
        vantrel::ThreadPool pool(threads);
        pool.parallel_for(files.size(), [&](std::uint64_t i) {
            vantrel::CsvFrame frame;
            std::string error;
            if (!vantrel::CsvIO::read_time_series_csv(files[i], &frame, error)) {
                throw std::runtime_error(error);
            }
            counts[i] = frame.timestamps.size() * frame.columns.size();
        });
    }
    const double elapsed = seconds_since(start);
    cells = 0;
    for (const std::uint64_t c : counts) {
        cells += c;
    }
    return elapsed;
}

// Each timed build starts from an empty output directory with nothing left to write back, as
// a first build does; replacing an earlier build's files would add the kernel's cost of
// dropping them.
double time_build(const vantrel::DatasetConfig& config, unsigned threads) {
    fs::remove_all(config.output_dir);
    fs::create_directories(config.output_dir);
    ::sync();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    const auto start = std::chrono::steady_clock::now();
    const vantrel::Result<vantrel::ManifestContent> result =
        vantrel::build_dataset(config, threads);
    const double elapsed = seconds_since(start);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    if (!result.is_ok()) {
        throw std::runtime_error("build failed: " + result.status.message);
    }
    return elapsed;
}

} // namespace

int main() {
    const fs::path input = ensure_standard_dataset();
    const fs::path output = input.parent_path() / "build_output";
    const std::vector<fs::path> files = csv_files(input);
    std::uintmax_t bytes = 0;
    for (const fs::path& file : files) {
        bytes += fs::file_size(file);
    }

    const vantrel::Result<vantrel::DatasetConfig> config = vantrel::create_config(
        input, output, {"open", "high", "low", "close", "volume"}, 60, 5, std::string("close"),
        vantrel::TimeMode::UTC_NS, false, vantrel::ScalerKind::Standard);
    if (!config.is_ok()) {
        std::fprintf(stderr, "create_config failed: %s\n", config.status.message.c_str());
        return 1;
    }

    std::uint64_t cells = 0;
    time_reader(files, 2, cells); // warm the page cache
    // The four measurements take turns, so a shared machine speeding up or slowing down during
    // the run touches them alike and their ratios stay fair; each keeps its best round.
    double reader_1 = std::numeric_limits<double>::infinity();
    double reader_2 = reader_1;
    double build_1 = reader_1;
    double build_2 = reader_1;
    for (int round = 0; round < kRounds; ++round) {
        reader_1 = std::min(reader_1, time_reader(files, 1, cells));
        build_1 = std::min(build_1, time_build(*config.value, 1));
        reader_2 = std::min(reader_2, time_reader(files, 2, cells));
        build_2 = std::min(build_2, time_build(*config.value, 2));
    }

    std::printf("dataset: %zu files, %.1f MB of CSV, %llu value cells\n", files.size(),
                static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(cells));
    std::printf("reader alone, 1 thread:   %8.3f s\n", reader_1);
    std::printf("reader alone, 2 threads:  %8.3f s\n", reader_2);
    std::printf("build, 1 thread:          %8.3f s\n", build_1);
    std::printf("build, 2 threads:         %8.3f s\n", build_2);
    std::printf("build / reader alone (2 threads): %.2fx (target <= 1.5x)\n", build_2 / reader_2);
    std::printf("build / reader alone (1 thread):  %.2fx (target <= 1.5x)\n", build_1 / reader_1);
    std::printf("build speed-up 2 threads vs 1:    %.2fx (target >= 1.7x)\n", build_1 / build_2);
    return 0;
}
