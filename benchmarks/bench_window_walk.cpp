// The window file of one long ticker as a build writes it: the whole walk (the default), the walk
// with a stride, and the windows without gaps; then the picking of the gap-free windows alone, by
// the library's prefix count of gaps (each window tested in O(1)) and by a plain test that scans
// every window's rows. QUARNEL_BENCH_WALK_ROWS sets the rows (default 10 million).
#include "vantrel/window_manifest.hpp"
#include "vantrel/windows.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace vt = vantrel;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of `repeats` runs of `body`, which returns false on failure.
template <class Body> double best_of(int repeats, Body&& body) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!body()) {
            std::fprintf(stderr, "benchmark step failed\n");
            std::exit(1);
        }
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

// The plain gap test: every window scans its own rows for a step longer than max_gap.
std::vector<std::int64_t> plain_gap_free(const vt::SingleTickerWindowSpec& spec,
                                         const std::vector<std::int64_t>& times,
                                         std::int64_t max_gap) {
    std::vector<std::int64_t> starts;
    vt::SingleTickerWindowSpec every = spec;
    every.stride = 1;
    vt::visit_window_walk(every, static_cast<std::int64_t>(times.size()),
                          [&](std::int64_t start, std::int64_t end) {
                              const vt::WindowExtent extent = vt::window_extent(every, start, end);
                              for (std::int64_t r = extent.first; r < extent.last; ++r) {
                                  if (times[r + 1] - times[r] > max_gap) {
                                      return true;
                                  }
                              }
                              starts.push_back(start);
                              return true;
                          });
    return starts;
}

} // namespace

int main() {
    const char* rows_env = std::getenv("QUARNEL_BENCH_WALK_ROWS");
    const std::int64_t rows = rows_env ? std::atoll(rows_env) : 10'000'000;
    const char* data_env = std::getenv("QUARNEL_BENCH_DATA");
    const fs::path dir =
        (data_env ? fs::path(data_env) : fs::temp_directory_path()) / "bench_window_walk_files";
    fs::create_directories(dir);
    const std::string path = (dir / "T_windows.parquet").string();

    // Minute bars with an overnight break every 390 rows and a rare longer halt.
    std::vector<std::int64_t> times(static_cast<std::size_t>(rows));
    std::mt19937_64 random(3);
    std::int64_t now = 0;
    for (std::int64_t i = 0; i < rows; ++i) {
        now += i % 390 == 0 ? 17 * 3600 * 1'000'000'000LL : 60'000'000'000LL;
        if (random() % 100'000 == 0) {
            now += 30LL * 86'400 * 1'000'000'000;
        }
        times[static_cast<std::size_t>(i)] = now;
    }
    vt::SingleTickerWindowSpec spec;
    spec.ticker = "T";
    spec.window_length = 60;
    spec.step = 1;
    spec.future_horizon = 5;
    spec.has_target = true;
    spec.target_alignment = vt::TargetAlignment::AfterWindow;
    const std::int64_t max_gap = 2LL * 86'400 * 1'000'000'000;
    std::string error;
    const int repeats = 3;

    const double whole = best_of(repeats, [&] {
        return vt::write_window_walk_manifest(path, spec, rows, &error);
    });
    vt::SingleTickerWindowSpec strided = spec;
    strided.stride = 5;
    const double with_stride = best_of(repeats, [&] {
        return vt::write_window_walk_manifest(path, strided, rows, &error);
    });
    // Picking the windows alone, then picking and writing them.
    std::size_t kept = 0;
    const double pick = best_of(repeats, [&] {
        kept = vt::gap_free_walk(spec, times, max_gap).start_rows.size();
        return true;
    });
    std::size_t plain_kept = 0;
    const double plain_pick = best_of(repeats, [&] {
        plain_kept = plain_gap_free(spec, times, max_gap).size();
        return true;
    });
    const double gap_free = best_of(repeats, [&] {
        const vt::GapFreeWalk walk = vt::gap_free_walk(spec, times, max_gap);
        return vt::write_window_starts_manifest(path, spec, walk.start_rows, &error);
    });
    if (kept != plain_kept) {
        std::fprintf(stderr, "the gap tests disagree: %zu and %zu windows\n", kept, plain_kept);
        return 1;
    }
    fs::remove_all(dir);

    const double windows = static_cast<double>(vt::window_count(rows, 60, 1, 5));
    std::printf("window file of %lld rows (%.0f windows of 60 + 5 rows), best of %d\n",
                static_cast<long long>(rows), windows, repeats);
    const auto report = [&](const char* what, double secs) {
        std::printf("  %-34s %7.3f s  %7.1f M windows/s\n", what, secs, windows / secs / 1e6);
    };
    report("whole walk (default)", whole);
    report("stride 5", with_stride);
    report("max_gap, picked and written", gap_free);
    report("max_gap picking, prefix count", pick);
    report("max_gap picking, plain scan", plain_pick);
    std::printf("  gap-free windows kept: %zu; picking by prefix count over plain scan: %.2fx\n",
                kept, plain_pick / pick);
    return 0;
}
