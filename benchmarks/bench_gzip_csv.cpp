// The reader on gzip-compressed CSV files against the same files plain, in the same run: the
// files of the standard dataset (daily OHLCV rows), each read into a fresh frame, plain and
// gzipped (zlib level 6, as gzip writes by default). Prints rows/s and MB/s of CSV text for
// both and the ratio of the gzip rate to the plain one; the frames must be equal.
//
//   bench_gzip_csv [CSV_DIR] [--files N] [--runs N]
//
// Without CSV_DIR it reads $QUARNEL_BENCH_DATA/tickers_200x20000 (default build/bench-data),
// which benchmarks/run_all.py makes, or generates 20 tickers x 20,000 rows under
// $QUARNEL_BENCH_DATA/gzip_csv/plain with examples/make_sample_data.py. The gzip copies are
// written once under $QUARNEL_BENCH_DATA/gzip_csv/<name of CSV_DIR>. MB means 10^6 bytes.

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
#include <string>
#include <vector>

#include <zlib.h>

namespace fs = std::filesystem;

namespace {

fs::path repo_root() { return fs::path(__FILE__).parent_path().parent_path(); }

fs::path bench_data() {
    const char* env_dir = std::getenv("QUARNEL_BENCH_DATA");
    return env_dir && *env_dir ? fs::path(env_dir) : repo_root() / "build" / "bench-data";
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_gzip_csv: %s\n", message.c_str());
    std::exit(1);
}

/// The directory of plain CSV files to read: the standard dataset, or a smaller one made here.
fs::path default_dir() {
    const fs::path standard = bench_data() / "tickers_200x20000";
    if (fs::exists(standard / ".complete")) return standard;
    const fs::path dir = bench_data() / "gzip_csv" / "plain";
    if (fs::exists(dir / ".complete")) return dir;
    fs::create_directories(dir);
    std::string python = "python3";
    if (const char* env_python = std::getenv("QUARNEL_PYTHON"); env_python && *env_python)
        python = env_python;
    else if (fs::exists(repo_root() / ".venv" / "bin" / "python"))
        python = (repo_root() / ".venv" / "bin" / "python").string();
    const std::string command =
        shell_quote(python) + " " +
        shell_quote((repo_root() / "examples" / "make_sample_data.py").string()) + " " +
        shell_quote(dir.string()) + " --tickers 20 --rows 20000 --seed 7";
    std::printf("generating %s\n", dir.c_str());
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) fail("could not generate the CSV files");
    std::ofstream(dir / ".complete");
    return dir;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// `text` as one gzip member at zlib's default level.
std::string gzip(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2 failed");
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate failed");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

/// Best time of `runs` passes of `read` over every file.
template <class Read> double best_seconds(int runs, Read&& read) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        read();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

bool same_frames(const vantrel::CsvFrame& a, const vantrel::CsvFrame& b) {
    if (a.timestamps != b.timestamps || a.column_names != b.column_names ||
        a.columns.size() != b.columns.size() || a.unparseable_cells != b.unparseable_cells)
        return false;
    for (std::size_t c = 0; c < a.columns.size(); ++c) {
        if (a.columns[c].size() != b.columns[c].size()) return false;
        if (!a.columns[c].empty() && std::memcmp(a.columns[c].data(), b.columns[c].data(),
                                                 a.columns[c].size() * sizeof(double)) != 0)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    fs::path dir;
    std::size_t max_files = 200;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--files" && i + 1 < argc)
            max_files = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
        else
            dir = arg;
    }
    if (dir.empty()) dir = default_dir();

    std::vector<fs::path> plain;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".csv")
            plain.push_back(entry.path());
    std::sort(plain.begin(), plain.end());
    if (plain.size() > max_files) plain.resize(max_files);
    if (plain.empty()) fail("no CSV files in " + dir.string());

    // The gzip copies, made once per source directory.
    const fs::path gz_dir = bench_data() / "gzip_csv" / dir.filename();
    fs::create_directories(gz_dir);
    std::vector<fs::path> gzipped;
    double text_mb = 0.0;
    double gzip_mb = 0.0;
    for (const fs::path& file : plain) {
        const fs::path target = gz_dir / (file.filename().string() + ".gz");
        if (!fs::exists(target) || fs::last_write_time(target) < fs::last_write_time(file)) {
            const std::string bytes = gzip(read_whole(file));
            std::ofstream(target, std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        gzipped.push_back(target);
        text_mb += static_cast<double>(fs::file_size(file)) / 1e6;
        gzip_mb += static_cast<double>(fs::file_size(target)) / 1e6;
    }

    std::string error;
    std::uint64_t rows = 0;
    auto read_all = [&](const std::vector<fs::path>& files) {
        rows = 0;
        for (const fs::path& file : files) {
            vantrel::CsvFrame frame;
            if (!vantrel::CsvIO::read_time_series_csv(file, &frame, error)) fail(error);
            rows += frame.timestamps.size();
        }
    };
    // Every file reads to the same frame either way.
    for (std::size_t i = 0; i < plain.size(); ++i) {
        vantrel::CsvFrame a;
        vantrel::CsvFrame b;
        if (!vantrel::CsvIO::read_time_series_csv(plain[i], &a, error) ||
            !vantrel::CsvIO::read_time_series_csv(gzipped[i], &b, error))
            fail(error);
        if (!same_frames(a, b)) fail("the frames of " + plain[i].string() + " differ");
    }
    const double plain_s = best_seconds(runs, [&] { read_all(plain); });
    const double gzip_s = best_seconds(runs, [&] { read_all(gzipped); });
    const double r = static_cast<double>(rows);

    std::printf("read_time_series_csv on %zu files of %s, plain and gzipped (best of %d)\n",
                plain.size(), dir.c_str(), runs);
    std::printf("  %.1f MB of CSV text, %.1f MB gzipped (%.1fx smaller), %llu rows\n", text_mb,
                gzip_mb, text_mb / gzip_mb, static_cast<unsigned long long>(rows));
    std::printf("  plain:   %8.3f s  %8.1f MB/s  %8.2f M rows/s\n", plain_s, text_mb / plain_s,
                r / plain_s / 1e6);
    std::printf("  gzipped: %8.3f s  %8.1f MB/s  %8.2f M rows/s  (MB of CSV text)\n", gzip_s,
                text_mb / gzip_s, r / gzip_s / 1e6);
    std::printf("  gzip rate / plain rate: %.2f\n", plain_s / gzip_s);
    return 0;
}
