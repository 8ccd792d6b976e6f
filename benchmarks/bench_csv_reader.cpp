// Throughput of CsvIO::read_time_series_csv against the plain reference path on one file of
// about 100 MB (Date + 5 value columns), in the same run. Targets: >= 250 MB/s for the fast
// reader on one core, and >= 5x the reference path. Then the fast reader on the same rows with
// 'T' between date and time, and parse_date_to_ns alone on each common date form, against the
// reference date parser. Every figure, of either side, is the best of the same N runs (5 unless
// --runs says otherwise).
//
//   bench_csv_reader [CSV_FILE] [--runs N]
//
// Without CSV_FILE the file is generated once by examples/make_sample_data.py (1 ticker x
// 1,600,000 one-minute bars, seed 11) under $QUARNEL_BENCH_DATA/csv_reader (default
// build/bench-data), with $QUARNEL_PYTHON (default .venv/bin/python, then python3). MB means 10^6
// bytes.

#include "vantrel/csv_io.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vantrel_internal/input_detail.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRows = 1600000;
constexpr double kTargetMBps = 250.0;
constexpr double kTargetRatio = 5.0;

fs::path repo_root() {
    return fs::path(__FILE__).parent_path().parent_path();
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// The generated benchmark file, made on first use.
fs::path ensure_data_file() {
    const char* env_dir = std::getenv("QUARNEL_BENCH_DATA");
    const fs::path data =
        env_dir && *env_dir ? fs::path(env_dir) : repo_root() / "build" / "bench-data";
    const fs::path dir = data / "csv_reader";
    const fs::path file = dir / "TKR0001.csv";
    const fs::path stamp = dir / (".complete-" + std::to_string(kRows));
    if (fs::exists(stamp) && fs::exists(file)) return file;
    fs::create_directories(dir);
    std::string python;
    if (const char* env_python = std::getenv("QUARNEL_PYTHON"); env_python && *env_python)
        python = env_python;
    else if (fs::exists(repo_root() / ".venv" / "bin" / "python"))
        python = (repo_root() / ".venv" / "bin" / "python").string();
    else
        python = "python3";
    const std::string command =
        shell_quote(python) + " " +
        shell_quote((repo_root() / "examples" / "make_sample_data.py").string()) + " " +
        shell_quote(dir.string()) + " --tickers 1 --rows " + std::to_string(kRows) +
        " --seed 11 --interval minute";
    std::printf("generating %s\n  %s\n", file.c_str(), command.c_str());
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0 || !fs::exists(file)) {
        std::fprintf(stderr, "bench_csv_reader: could not generate the data file\n");
        std::exit(2);
    }
    std::FILE* f = std::fopen(stamp.c_str(), "w");
    if (f) std::fclose(f);
    return file;
}

/// Best time of `runs` reads, each into a fresh frame as a caller would have (the memory of
/// the previous frame is released before the clock starts).
template <class Read> double best_seconds(int runs, vantrel::CsvFrame& frame, Read&& read) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        frame = vantrel::CsvFrame();
        const auto start = std::chrono::steady_clock::now();
        read();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

bool same_frames(const vantrel::CsvFrame& a, const vantrel::CsvFrame& b) {
    if (a.timestamps != b.timestamps || a.column_names != b.column_names ||
        a.columns.size() != b.columns.size())
        return false;
    for (std::size_t c = 0; c < a.columns.size(); ++c) {
        if (a.columns[c].size() != b.columns[c].size()) return false;
        if (!a.columns[c].empty() && std::memcmp(a.columns[c].data(), b.columns[c].data(),
                                                 a.columns[c].size() * sizeof(double)) != 0)
            return false;
    }
    return true;
}

/// The build's own workload when run_all.py has made it: every file of the standard dataset
/// (200 tickers x 20,000 daily rows), each read into a fresh frame; the best of `runs` passes of
/// each reader.
void measure_standard_dataset(int runs) {
    const char* env_dir = std::getenv("QUARNEL_BENCH_DATA");
    const fs::path dir =
        (env_dir && *env_dir ? fs::path(env_dir) : repo_root() / "build" / "bench-data") /
        "tickers_200x20000";
    if (!fs::exists(dir / ".complete")) return;
    std::vector<fs::path> files;
    double megabytes = 0.0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".csv") {
            files.push_back(entry.path());
            megabytes += static_cast<double>(entry.file_size()) / 1e6;
        }
    }
    std::sort(files.begin(), files.end());
    std::string error;
    bool ok = true;
    auto read_all = [&](auto&& read) {
        for (const auto& file : files) {
            vantrel::CsvFrame frame;
            ok = ok && read(file, &frame, error);
        }
    };
    vantrel::CsvFrame unused;
    // Lambdas pick the overloads without options.
    const double fast = best_seconds(runs, unused, [&] {
        read_all([](const fs::path& path, vantrel::CsvFrame* frame, std::string& message) {
            return vantrel::CsvIO::read_time_series_csv(path, frame, message);
        });
    });
    const double reference = best_seconds(runs, unused, [&] {
        read_all([](const fs::path& path, vantrel::CsvFrame* frame, std::string& message) {
            return vantrel::detail::read_time_series_csv_reference(path, frame, message);
        });
    });
    if (!ok) {
        std::fprintf(stderr, "bench_csv_reader: standard dataset read failed: %s\n", error.c_str());
        return;
    }
    std::printf("standard dataset %s: %zu files, %.1f MB, daily dates (best of %d runs each)\n",
                dir.c_str(), files.size(), megabytes, runs);
    std::printf("  fast reader:    %8.3f s  %8.1f MB/s\n", fast, megabytes / fast);
    std::printf("  reference path: %8.3f s  %8.1f MB/s\n", reference, megabytes / reference);
    std::printf("  ratio:          %8.1fx\n", reference / fast);
}

/// The benchmark file with 'T' in place of the blank between date and time in every row.
fs::path t_form_copy(const fs::path& file) {
    const fs::path copy = file.parent_path() / "t_form.csv";
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t line = text.find('\n');
    while (line != std::string::npos && line + 11 < text.size()) {
        if (text[line + 11] == ' ') text[line + 11] = 'T';
        line = text.find('\n', line + 1);
    }
    std::ofstream(copy, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    return copy;
}

/// Distinct date texts of one form: `layout` is a printf format taking year, month, day, hour,
/// minute, second and a millisecond.
std::vector<std::string> date_texts(const char* layout, std::size_t count) {
    std::mt19937_64 rng(7);
    std::vector<std::string> texts;
    texts.reserve(count);
    char buf[64];
    for (std::size_t i = 0; i < count; ++i) {
        const auto r = rng();
        std::snprintf(buf, sizeof buf, layout, static_cast<int>(1990 + r % 60),
                      static_cast<int>(1 + (r >> 8) % 12), static_cast<int>(1 + (r >> 16) % 28),
                      static_cast<int>((r >> 24) % 24), static_cast<int>((r >> 32) % 60),
                      static_cast<int>((r >> 40) % 60), static_cast<int>((r >> 48) % 1000));
        texts.emplace_back(buf);
    }
    return texts;
}

/// parse_date_to_ns and the reference parser on each common date form, in dates per second.
void measure_date_forms(int runs) {
    struct Form {
        const char* name;
        const char* layout;
    };
    const Form forms[] = {
        {"YYYY-MM-DD", "%04d-%02d-%02d"},
        {"YYYY-MM-DD HH:MM:SS", "%04d-%02d-%02d %02d:%02d:%02d"},
        {"YYYY-MM-DDTHH:MM:SS", "%04d-%02d-%02dT%02d:%02d:%02d"},
        {"YYYY-MM-DDTHH:MM:SS.fffZ", "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ"},
        {"YYYY-MM-DD HH:MM:SS+HH:MM", "%04d-%02d-%02d %02d:%02d:%02d+01:00"},
    };
    constexpr std::size_t kTexts = 1000000;
    std::printf("parse_date_to_ns, %zu distinct texts per form (best of %d):\n", kTexts, runs);
    for (const auto& form : forms) {
        const auto texts = date_texts(form.layout, kTexts);
        std::int64_t sink = 0;
        auto time_parser = [&](auto parse, int n) {
            vantrel::CsvFrame unused;
            return best_seconds(n, unused, [&] {
                for (const auto& text : texts) sink += parse(text).value_or(1);
            });
        };
        const double fast =
            time_parser([](std::string_view t) { return vantrel::parse_date_to_ns(t); }, runs);
        const double reference = time_parser(
            [](std::string_view t) { return vantrel::detail::parse_date_to_ns_reference(t); },
            runs);
        std::printf("  %-26s fast %7.1f M/s  reference %6.2f M/s  (checksum %lld)\n", form.name,
                    static_cast<double>(kTexts) / fast / 1e6,
                    static_cast<double>(kTexts) / reference / 1e6, static_cast<long long>(sink));
    }
}

} // namespace

int main(int argc, char** argv) {
    fs::path file;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            file = arg;
    }
    if (file.empty()) file = ensure_data_file();
    const double megabytes = static_cast<double>(fs::file_size(file)) / 1e6;

    vantrel::CsvFrame fast_frame;
    vantrel::CsvFrame reference_frame;
    std::string error;
    bool ok = true;
    const double fast = best_seconds(runs, fast_frame, [&] {
        ok = ok && vantrel::CsvIO::read_time_series_csv(file, &fast_frame, error);
    });
    const double reference = best_seconds(runs, reference_frame, [&] {
        ok = ok && vantrel::detail::read_time_series_csv_reference(file, &reference_frame, error);
    });
    if (!ok) {
        std::fprintf(stderr, "bench_csv_reader: read failed: %s\n", error.c_str());
        return 1;
    }
    if (!same_frames(fast_frame, reference_frame)) {
        std::fprintf(stderr, "bench_csv_reader: the fast and reference frames differ\n");
        return 1;
    }
    const double fast_rate = megabytes / fast;
    const double reference_rate = megabytes / reference;
    const double ratio = reference / fast;
    std::printf("read_time_series_csv on %s\n", file.c_str());
    std::printf("  file: %.1f MB, %zu rows, %zu value columns (best of %d runs each)\n", megabytes,
                fast_frame.timestamps.size(), fast_frame.columns.size(), runs);
    std::printf("  fast reader:    %8.3f s  %8.1f MB/s  (target >= %.0f MB/s: %s)\n", fast,
                fast_rate, kTargetMBps, fast_rate >= kTargetMBps ? "met" : "MISSED");
    std::printf("  reference path: %8.3f s  %8.1f MB/s\n", reference, reference_rate);
    std::printf("  ratio:          %8.1fx              (target >= %.0fx: %s)\n", ratio,
                kTargetRatio, ratio >= kTargetRatio ? "met" : "MISSED");

    const fs::path t_file = t_form_copy(file);
    vantrel::CsvFrame t_frame;
    const double t_fast = best_seconds(runs, t_frame, [&] {
        ok = ok && vantrel::CsvIO::read_time_series_csv(t_file, &t_frame, error);
    });
    if (!ok) {
        std::fprintf(stderr, "bench_csv_reader: read of the T form failed: %s\n", error.c_str());
        return 1;
    }
    std::printf("  fast reader, 'T' between date and time: %8.3f s  %8.1f MB/s\n", t_fast,
                megabytes / t_fast);
    fs::remove(t_file);
    measure_date_forms(runs);
    measure_standard_dataset(runs);
    return 0;
}
