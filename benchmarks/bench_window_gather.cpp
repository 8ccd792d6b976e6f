// What gathering windows costs with nothing but a copy, as a reference for the batch streams:
// windows of the standard dataset's shape (200 tickers x 20,000 rows, 64 rows each) in random
// order, in batches of 1,024 that every hardware thread shares (each copies its part of each
// batch, asking for the rows 4 windows ahead as the library does) into batch buffers already in
// memory. Once for rows of 5 floats (the OHLCV features), once for rows of 13 (with the 8
// values of four calendar features), and once for rows of 5 floats widened to 13 as they are
// copied, each row's 8 more values taken from a small table by a 4-byte code per row (what a
// calendar computed while gathering would at least read and write). Set beside a stream's rate
// for the narrow windows, the extra time per window of the wider ones bounds what a stream of
// them can reach.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t tickers = 200;
constexpr std::size_t rows_per_ticker = 20'000;
constexpr std::size_t seq_length = 64;
constexpr std::size_t batch_size = 1'024;
constexpr std::size_t prefetch_distance = 4;
// Batch buffers in turn: the one the caller holds and two prepared ahead.
constexpr std::size_t buffers = 3;

struct Rate {
    double windows_per_s;
    double bytes_per_s;
};

constexpr std::size_t narrow_width = 5;
constexpr std::size_t wide_width = 13;
constexpr std::size_t extra_width = wide_width - narrow_width;
constexpr std::size_t table_rows = 24 * 1'000;

// One epoch of the windows of rows `width` floats wide, in the order `order`; with `widened`,
// rows of `width` floats are copied out as rows of wide_width, the rest from the table.
Rate gather_epoch(std::size_t width, bool widened, const std::vector<std::uint32_t>& order,
                  unsigned threads) {
    std::vector<float> rows(tickers * rows_per_ticker * width, 1.0f);
    std::vector<std::uint32_t> codes(widened ? rows.size() / width : 0);
    for (std::size_t r = 0; r < codes.size(); ++r) {
        codes[r] = static_cast<std::uint32_t>(r % rows_per_ticker % table_rows);
    }
    const std::vector<float> table(table_rows * extra_width, 0.5f);
    const std::size_t out_width = widened ? wide_width : width;
    const std::size_t window_floats = seq_length * out_width;
    std::vector<std::vector<float>> batches(buffers, std::vector<float>(batch_size * window_floats));
    const std::size_t per_ticker = rows_per_ticker - seq_length + 1;
    const auto first_row = [&](std::uint32_t window) {
        return (window / per_ticker) * rows_per_ticker + window % per_ticker;
    };
    const std::size_t batch_count = order.size() / batch_size;
    const auto part = [&](unsigned t) {
        for (std::size_t b = 0; b < batch_count; ++b) {
            const std::uint32_t* windows = order.data() + b * batch_size;
            float* out = batches[b % buffers].data();
            const std::size_t begin = batch_size * t / threads;
            const std::size_t end = batch_size * (t + 1) / threads;
            for (std::size_t k = begin; k < end; ++k) {
                if (k + prefetch_distance < end) {
                    const std::size_t row = first_row(windows[k + prefetch_distance]);
                    const char* ahead = reinterpret_cast<const char*>(rows.data() + row * width);
                    for (std::size_t byte = 0; byte < seq_length * width * sizeof(float);
                         byte += 64) {
                        __builtin_prefetch(ahead + byte);
                    }
                    if (widened) {
                        const char* code = reinterpret_cast<const char*>(codes.data() + row);
                        for (std::size_t byte = 0; byte < seq_length * sizeof(std::uint32_t);
                             byte += 64) {
                            __builtin_prefetch(code + byte);
                        }
                    }
                }
                const std::size_t row = first_row(windows[k]);
                float* to = out + k * window_floats;
                if (!widened) {
                    std::memcpy(to, rows.data() + row * width, window_floats * sizeof(float));
                    continue;
                }
                const float* from = rows.data() + row * width;
                const std::uint32_t* code = codes.data() + row;
                for (std::size_t r = 0; r < seq_length; ++r) {
                    std::memcpy(to + r * wide_width, from + r * width, width * sizeof(float));
                    std::memcpy(to + r * wide_width + width, table.data() + code[r] * extra_width,
                                extra_width * sizeof(float));
                }
            }
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        helpers.emplace_back(part, t);
    }
    part(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double windows = static_cast<double>(batch_count * batch_size);
    return {windows / seconds,
            windows * static_cast<double>(window_floats * sizeof(float)) / seconds};
}

} // namespace

int main() {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::uint32_t> order(tickers * (rows_per_ticker - seq_length + 1));
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
    // In turns, best of three, so that a noisy neighbour hits both alike.
    Rate narrow{0, 0};
    Rate wide{0, 0};
    Rate widened{0, 0};
    const auto best = [](Rate& kept, Rate run) {
        kept = run.windows_per_s > kept.windows_per_s ? run : kept;
    };
    for (int run = 0; run < 3; ++run) {
        best(narrow, gather_epoch(narrow_width, false, order, threads));
        best(wide, gather_epoch(wide_width, false, order, threads));
        best(widened, gather_epoch(narrow_width, true, order, threads));
    }
    std::printf("gather alone, batches of %zu on %u threads:\n", batch_size, threads);
    const auto line = [&](const char* what, const Rate& rate) {
        std::printf("  %s: %.2f M windows/s (%.2f GB/s), %.0f ns a window more than rows of 5\n",
                    what, rate.windows_per_s / 1e6, rate.bytes_per_s / 1e9,
                    (1.0 / rate.windows_per_s - 1.0 / narrow.windows_per_s) * 1e9);
    };
    line("rows of 5 floats copied", narrow);
    line("rows of 13 floats copied", wide);
    line("rows of 5 floats widened to 13 from a table", widened);
    return 0;
}
