#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>

#include "vantrel/scaling.hpp"

namespace vantrel {

namespace {

constexpr double kQuantileProbs[3] = {0.25, 0.5, 0.75};

// Puts the order statistics at the sorted positions `wanted[first..last)` (ascending, distinct,
// all inside [lo, hi)) into place, given that every element left of lo is no larger and every
// element right of hi no smaller than those in [lo, hi). Splitting at the middle wanted position
// keeps the work linear instead of the n log n of a full sort.
void select_positions(double* v, std::size_t lo, std::size_t hi, const std::size_t* wanted,
                      std::size_t first, std::size_t last) {
    while (first < last) {
        const std::size_t mid = first + (last - first) / 2;
        const std::size_t k = wanted[mid];
        if (k == lo) {
            // The smallest or largest of the range: one pass instead of a partition.
            std::iter_swap(v + lo, std::min_element(v + lo, v + hi));
        } else if (k + 1 == hi) {
            std::iter_swap(v + k, std::max_element(v + lo, v + hi));
        } else {
            std::nth_element(v + lo, v + k, v + hi);
        }
        select_positions(v, lo, k, wanted, first, mid);
        lo = k + 1;
        first = mid + 1;
    }
}

} // namespace

ColumnStats compute_column_stats(const std::vector<double>& values) {
    ColumnStats stats;
    // The finite values in input order; uninitialised storage since every slot used is written.
    auto finite = std::make_unique_for_overwrite<double[]>(values.size());
    std::size_t n = 0;
    for (const double x : values) {
        // Branch-free: every value is written, only finite ones advance the end.
        finite[n] = x;
        n += std::isfinite(x) ? 1 : 0;
    }
    stats.n_samples = n;
    if (n == 0) {
        return stats;
    }
    double* v = finite.get();

    double lo = v[0];
    double hi = v[0];
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i];
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        sum += x;
    }
    stats.min = lo;
    stats.max = hi;
    const double count = static_cast<double>(n);
    stats.mean = sum / count;

    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = v[i] - stats.mean;
        squares += d * d;
    }
    const double variance = squares / count;
    if (variance < 0.0) {
        stats.std = 1.0;
    } else {
        stats.std = std::sqrt(variance);
        if (std::fabs(stats.std) < 1e-12) {
            stats.std = 1.0;
        }
    }

    // Each quantile reads the sorted positions i and min(i + 1, n - 1).
    std::array<double, 3> fraction{};
    std::array<std::size_t, 3> index{};
    std::array<std::size_t, 6> wanted{};
    std::size_t n_wanted = 0;
    for (std::size_t q = 0; q < 3; ++q) {
        const double h = kQuantileProbs[q] * static_cast<double>(n - 1);
        index[q] = static_cast<std::size_t>(h);
        fraction[q] = h - static_cast<double>(index[q]);
        for (const std::size_t k : {index[q], std::min(index[q] + 1, n - 1)}) {
            if (n_wanted == 0 || wanted[n_wanted - 1] < k) {
                wanted[n_wanted++] = k;
            }
        }
    }
    select_positions(v, 0, n, wanted.data(), 0, n_wanted);

    std::array<double, 3> quantile{};
    for (std::size_t q = 0; q < 3; ++q) {
        const double below = v[index[q]];
        const double above = v[std::min(index[q] + 1, n - 1)];
        quantile[q] = fraction[q] * (above - below) + below;
    }
    stats.median = quantile[1];
    stats.iqr = quantile[2] - quantile[0];
    if (std::fabs(stats.iqr) < 1e-12) {
        stats.iqr = 1.0;
    }
    return stats;
}

} // namespace vantrel
