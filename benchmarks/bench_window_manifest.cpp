// Writes and reads back a window manifest of 10 million rows, once through the library and once
// through a plain stream that writes and reads one record at a time, and prints both with ratios;
// then compares a build's walk files with their walk against decoding them.
#include "vantrel/window_manifest.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "vantrel/windows.hpp"

namespace fs = std::filesystem;
using vantrel::WindowRow;

namespace {

constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plain way: a buffered stream and one write per field (assumes a little-endian host).
bool plain_write(const std::string& path, const std::vector<WindowRow>& rows) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::uint32_t version = 1, reserved = 0;
    const std::uint64_t count = rows.size();
    out.write("QUARWMPQ", 8);
    out.write(reinterpret_cast<const char*>(&version), 4);
    out.write(reinterpret_cast<const char*>(&reserved), 4);
    out.write(reinterpret_cast<const char*>(&count), 8);
    for (const WindowRow& row : rows) {
        const std::int64_t fields[4] = {row.start_row, row.end_row,
                                        row.target_start.value_or(kEmpty),
                                        row.target_end.value_or(kEmpty)};
        out.write(reinterpret_cast<const char*>(fields), sizeof fields);
    }
    out.flush();
    return static_cast<bool>(out);
}

bool plain_read(const std::string& path, std::vector<WindowRow>& rows) {
    std::ifstream in(path, std::ios::binary);
    char header[24];
    if (!in.read(header, 24)) {
        return false;
    }
    std::uint64_t count = 0;
    std::memcpy(&count, header + 16, 8);
    rows.clear();
    rows.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int64_t fields[4];
        if (!in.read(reinterpret_cast<char*>(fields), sizeof fields)) {
            return false;
        }
        WindowRow& row = rows.emplace_back();
        row.start_row = fields[0];
        row.end_row = fields[1];
        if (fields[2] != kEmpty) {
            row.target_start = fields[2];
        }
        if (fields[3] != kEmpty) {
            row.target_end = fields[3];
        }
    }
    return true;
}

void report(const char* what, std::size_t rows, std::uintmax_t bytes, double secs) {
    std::printf("  %-20s %7.3f s  %7.1f M rows/s  %7.1f MB/s\n", what, secs, rows / secs / 1e6,
                static_cast<double>(bytes) / secs / 1e6);
}

std::vector<WindowRow> make_rows(std::size_t count) {
    std::vector<WindowRow> rows(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = static_cast<std::int64_t>(i);
        rows[i].start_row = start;
        rows[i].end_row = start + 59;
        if (i % 4 != 0) { // a quarter of the rows without a target range
            rows[i].target_start = start;
            rows[i].target_end = start + 5;
        }
    }
    return rows;
}

struct Timings {
    double write = 0, read = 0, plain_write = 0, plain_read = 0;
    std::uintmax_t file_size = 0;
};

// Writes and reads `files` files of `rows.size()` rows each, with the library and with the plain
// streams, and checks what came back; false on any failure.
bool run_once(const fs::path& dir, std::size_t files, const std::vector<WindowRow>& rows,
              Timings& t) {
    auto name = [&dir](const char* kind, std::size_t i) {
        return (dir / (std::string(kind) + std::to_string(i) + "_windows.parquet")).string();
    };
    std::string error;
    std::vector<WindowRow> back;
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < files; ++i) {
        if (!vantrel::write_windows_manifest_parquet(name("LIB", i), rows, &error)) {
            std::fprintf(stderr, "write failed: %s\n", error.c_str());
            return false;
        }
    }
    t.write = seconds_since(t0);
    t.file_size = fs::file_size(name("LIB", 0));

    t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < files; ++i) {
        if (!vantrel::read_windows_manifest_parquet(name("LIB", i), &back, &error)) {
            std::fprintf(stderr, "read failed: %s\n", error.c_str());
            return false;
        }
    }
    t.read = seconds_since(t0);
    if (back.size() != rows.size() || back.back().end_row != rows.back().end_row ||
        back.back().target_end != rows.back().target_end || back[4].target_start.has_value()) {
        std::fprintf(stderr, "read back different rows\n");
        return false;
    }
    back = {};

    t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < files; ++i) {
        if (!plain_write(name("PLAIN", i), rows)) {
            std::fprintf(stderr, "plain write failed\n");
            return false;
        }
    }
    t.plain_write = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < files; ++i) {
        if (!plain_read(name("PLAIN", i), back) || back.size() != rows.size()) {
            std::fprintf(stderr, "plain read failed\n");
            return false;
        }
    }
    t.plain_read = seconds_since(t0);
    if (fs::file_size(name("PLAIN", 0)) != t.file_size) {
        std::fprintf(stderr, "plain file differs in size\n");
        return false;
    }

    for (std::size_t i = 0; i < files; ++i) {
        fs::remove(name("LIB", i));
        fs::remove(name("PLAIN", i));
    }
    return true;
}

// Runs the scenario `repeats` times and prints the best time of each phase, which is the least
// disturbed by other work on the machine.
bool run(const fs::path& dir, const char* title, std::size_t files,
         const std::vector<WindowRow>& rows, int repeats) {
    Timings best;
    for (int r = 0; r < repeats; ++r) {
        Timings t;
        if (!run_once(dir, files, rows, t)) {
            return false;
        }
        if (r == 0) {
            best = t;
        }
        best.write = std::min(best.write, t.write);
        best.read = std::min(best.read, t.read);
        best.plain_write = std::min(best.plain_write, t.plain_write);
        best.plain_read = std::min(best.plain_read, t.plain_read);
    }
    const std::size_t total_rows = files * rows.size();
    const std::uintmax_t bytes = best.file_size * files;
    std::printf("%s: %zu rows in %zu file(s) of %.2f MB (%ju bytes each), best of %d\n", title,
                total_rows, files, static_cast<double>(best.file_size) / 1e6, best.file_size,
                repeats);
    report("write, one buffer", total_rows, bytes, best.write);
    report("read, one read", total_rows, bytes, best.read);
    report("plain stream write", total_rows, bytes, best.plain_write);
    report("plain stream read", total_rows, bytes, best.plain_read);
    std::printf("  ratio over the plain streams: write %.2fx, read %.2fx\n",
                best.plain_write / best.write, best.plain_read / best.read);
    return true;
}

// A load's first look at a build's window files: each compared with the walk it holds
// (window_file_matches, no record decoded) against each read into WindowRow records with its
// checksum, as a file that is not the walk is read. `files` files of the walk over `input_rows`
// rows; best of `repeats`.
bool run_walk_compare(const fs::path& dir, std::size_t files, std::int64_t input_rows,
                      int repeats) {
    vantrel::SingleTickerWindowSpec cut;
    cut.window_length = 60;
    cut.step = 1;
    cut.future_horizon = 5;
    cut.has_target = true;
    cut.target_alignment = vantrel::TargetAlignment::AfterWindow;
    const std::int64_t count = vantrel::walk_window_count(cut, input_rows);
    vantrel::WindowSequence walk;
    walk.count = static_cast<std::uint64_t>(count);
    walk.window_length = cut.window_length;
    walk.has_target = true;
    walk.target_offset = cut.window_length;
    walk.future_horizon = cut.future_horizon;
    auto name = [&dir](std::size_t i) {
        return (dir / ("WALK" + std::to_string(i) + "_windows.parquet")).string();
    };
    std::string error;
    for (std::size_t i = 0; i < files; ++i) {
        if (!vantrel::write_window_walk_manifest(name(i), cut, input_rows, &error)) {
            std::fprintf(stderr, "write failed: %s\n", error.c_str());
            return false;
        }
    }
    double compared = 1e30;
    double decoded = 1e30;
    std::vector<WindowRow> back;
    for (int r = 0; r < repeats; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < files; ++i) {
            std::uint64_t checksum = 0;
            if (!vantrel::window_file_matches(name(i), walk, checksum)) {
                std::fprintf(stderr, "walk file does not match its walk\n");
                return false;
            }
        }
        compared = std::min(compared, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < files; ++i) {
            std::uint64_t checksum = 0;
            if (!vantrel::read_windows_manifest_parquet(name(i), &back, &error, &checksum) ||
                back.size() != walk.count) {
                std::fprintf(stderr, "read failed: %s\n", error.c_str());
                return false;
            }
        }
        decoded = std::min(decoded, seconds_since(t0));
    }
    for (std::size_t i = 0; i < files; ++i) {
        fs::remove(name(i));
    }
    const std::size_t total_rows = files * walk.count;
    const std::uintmax_t bytes = files * (24 + walk.count * 32);
    std::printf("walk files: %zu rows in %zu file(s), best of %d\n", total_rows, files, repeats);
    report("compared with walk", total_rows, bytes, compared);
    report("decoded into rows", total_rows, bytes, decoded);
    std::printf("  ratio over decoding: %.2fx\n", decoded / compared);
    return true;
}

} // namespace

int main() {
    const char* data_env = std::getenv("QUARNEL_BENCH_DATA");
    const fs::path dir = (data_env ? fs::path(data_env) : fs::temp_directory_path()) /
                         "bench_window_manifest_files";
    fs::create_directories(dir);
    // One file of 10 million rows, then the same rows as a build lays them out: one file per
    // ticker of 20,000 rows each.
    bool ok = run(dir, "one file", 1, make_rows(10'000'000), 3);
    ok = ok && run(dir, "per-ticker files", 500, make_rows(20'000), 3);
    ok = ok && run_walk_compare(dir, 500, 20'000, 3);
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
