// compute_column_stats over 10 million values (about 5% NaN, a few infinities), against the fair
// baseline, a partial selection (std::nth_element) of the order statistics the quartiles read from
// the finite copy, and against a full sort of that copy; then columns of 20,000 one at a time and
// five at a time, as a build fits them. Every side is the best of the same number of runs. Prints
// values per second and the ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "vantrel/scaling.hpp"

#include "../tests/cpp/sorted_stats.hpp"

namespace {

template <class F> double best_seconds(int runs, F f) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

/// The statistics by partial selection: the finite values copied, their mean and standard
/// deviation summed in order, and each order statistic a quartile reads placed by nth_element on
/// the part of the copy not yet placed (no overflow handling: the benchmark's values are prices).
vantrel::ColumnStats partial_selection_stats(const std::vector<double>& values) {
    vantrel::ColumnStats s;
    std::vector<double> v;
    v.reserve(values.size());
    std::copy_if(values.begin(), values.end(), std::back_inserter(v),
                 [](double x) { return std::isfinite(x); });
    s.n_samples = v.size();
    if (v.empty()) {
        return s;
    }
    const double n = static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) sum += x;
    s.mean = sum / n;
    double squares = 0.0;
    for (double x : v) squares += (x - s.mean) * (x - s.mean);
    s.std = std::sqrt(squares / n);
    if (std::fabs(s.std) < 1e-12) s.std = 1.0;
    const auto [lowest, highest] = std::minmax_element(v.begin(), v.end());
    s.min = *lowest;
    s.max = *highest;
    // Quartiles in increasing order, each selection on the part right of the one before.
    std::size_t placed = 0;
    auto quantile = [&](double p) {
        const double h = p * (n - 1);
        const auto i = static_cast<std::size_t>(h);
        std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(placed),
                         v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
        const double lo = v[i];
        const double hi =
            i + 1 < v.size()
                ? *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(i + 1), v.end())
                : lo;
        placed = i;
        const double f = h - static_cast<double>(i);
        return f * (hi - lo) + lo;
    };
    const double q1 = quantile(0.25);
    s.median = quantile(0.5);
    s.iqr = quantile(0.75) - q1;
    if (std::fabs(s.iqr) < 1e-12) s.iqr = 1.0;
    return s;
}

bool same_stats(const vantrel::ColumnStats& a, const vantrel::ColumnStats& b) {
    return a.mean == b.mean && a.std == b.std && a.median == b.median && a.iqr == b.iqr &&
           a.min == b.min && a.max == b.max && a.n_samples == b.n_samples;
}

} // namespace

int main() {
    constexpr std::size_t kValues = 10'000'000;
    constexpr int kRuns = 3;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> price(100.0, 15.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values(kValues);
    for (double& x : values) {
        const double u = unit(rng);
        x = u < 0.05    ? std::numeric_limits<double>::quiet_NaN()
            : u < 0.051 ? std::numeric_limits<double>::infinity()
                        : price(rng);
    }

    vantrel::ColumnStats selected;
    vantrel::ColumnStats partial;
    vantrel::ColumnStats sorted;
    const double t_select =
        best_seconds(kRuns, [&] { selected = vantrel::compute_column_stats(values); });
    const double t_partial =
        best_seconds(kRuns, [&] { partial = partial_selection_stats(values); });
    const double t_sort =
        best_seconds(kRuns, [&] { sorted = vantrel_test::sorted_reference_stats(values); });

    // The library sums in its own order, so the baselines agree with it on the order statistics
    // and the count; the full sort's route matches it exactly.
    const bool same = same_stats(selected, sorted) && partial.median == sorted.median &&
                      partial.iqr == sorted.iqr && partial.min == sorted.min &&
                      partial.max == sorted.max && partial.n_samples == sorted.n_samples;
    const double n = static_cast<double>(kValues);
    std::printf("compute_column_stats, %zu values (5%% NaN), best of %d runs each\n", kValues,
                kRuns);
    std::printf("  selection (library): %8.3f s  %8.1f M values/s\n", t_select, n / t_select / 1e6);
    std::printf("  partial selection  : %8.3f s  %8.1f M values/s\n", t_partial,
                n / t_partial / 1e6);
    std::printf("  full sort          : %8.3f s  %8.1f M values/s\n", t_sort, n / t_sort / 1e6);
    std::printf("  speed-up over partial selection: %.2fx (over a full sort: %.2fx)\n",
                t_partial / t_select, t_sort / t_select);
    std::printf("  results identical: %s\n", same ? "yes" : "NO");

    // The shape a build sees: one column of a ticker at a time, 20,000 rows each.
    constexpr std::size_t kColumnRows = 20'000;
    const std::size_t columns = kValues / kColumnRows;
    std::vector<std::vector<double>> split(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        split[c].assign(values.begin() + static_cast<std::ptrdiff_t>(c * kColumnRows),
                        values.begin() + static_cast<std::ptrdiff_t>((c + 1) * kColumnRows));
    }
    bool same_columns = true;
    const double t_select_cols = best_seconds(kRuns, [&] {
        for (const auto& column : split) selected = vantrel::compute_column_stats(column);
    });
    const double t_partial_cols = best_seconds(kRuns, [&] {
        for (const auto& column : split) partial = partial_selection_stats(column);
    });
    const double t_sort_cols = best_seconds(kRuns, [&] {
        for (const auto& column : split) sorted = vantrel_test::sorted_reference_stats(column);
    });
    for (const auto& column : split) {
        const vantrel::ColumnStats a = vantrel::compute_column_stats(column);
        const vantrel::ColumnStats b = vantrel_test::sorted_reference_stats(column);
        const vantrel::ColumnStats c = partial_selection_stats(column);
        same_columns = same_columns && a.median == b.median && a.iqr == b.iqr && a.mean == b.mean &&
                       a.std == b.std && c.median == b.median && c.iqr == b.iqr;
    }
    std::printf("the same values as %zu columns of %zu rows (a build's shape)\n", columns,
                kColumnRows);
    std::printf("  selection (library): %8.3f s  %8.1f M values/s\n", t_select_cols,
                n / t_select_cols / 1e6);
    std::printf("  partial selection  : %8.3f s  %8.1f M values/s\n", t_partial_cols,
                n / t_partial_cols / 1e6);
    std::printf("  full sort          : %8.3f s  %8.1f M values/s\n", t_sort_cols,
                n / t_sort_cols / 1e6);
    std::printf("  speed-up over partial selection: %.2fx (over a full sort: %.2fx)\n",
                t_partial_cols / t_select_cols, t_sort_cols / t_select_cols);
    std::printf("  results identical: %s\n", same_columns ? "yes" : "NO");

    // A build fits all value columns of a ticker together: five columns at a time, their passes
    // side by side.
    constexpr std::size_t kTickerColumns = 5;
    std::vector<std::vector<const std::vector<double>*>> tickers(columns / kTickerColumns);
    for (std::size_t c = 0; c < tickers.size() * kTickerColumns; ++c) {
        tickers[c / kTickerColumns].push_back(&split[c]);
    }
    std::vector<vantrel::ColumnStats> grouped;
    const double t_grouped = best_seconds(kRuns, [&] {
        for (const auto& ticker : tickers) grouped = vantrel::compute_columns_stats(ticker);
    });
    bool same_grouped = true;
    for (const auto& ticker : tickers) {
        grouped = vantrel::compute_columns_stats(ticker);
        for (std::size_t k = 0; k < ticker.size(); ++k) {
            const vantrel::ColumnStats b = vantrel_test::sorted_reference_stats(*ticker[k]);
            const vantrel::ColumnStats& a = grouped[k];
            same_grouped = same_grouped && a.median == b.median && a.iqr == b.iqr &&
                           a.mean == b.mean && a.std == b.std && a.min == b.min &&
                           a.max == b.max && a.n_samples == b.n_samples;
        }
    }
    std::printf("the same columns fitted %zu at a time (a ticker's value columns)\n",
                kTickerColumns);
    std::printf("  compute_columns_stats: %8.3f s  %8.1f M values/s\n", t_grouped,
                n / t_grouped / 1e6);
    std::printf("  speed-up over one column at a time: %.2fx\n", t_select_cols / t_grouped);
    std::printf("  results identical: %s\n", same_grouped ? "yes" : "NO");
    return same && same_columns && same_grouped ? 0 : 1;
}
