#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <limits>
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

// Order-preserving integer key of a finite double: comparing keys compares the values (with
// -0.0 just below +0.0, which compare equal and so cannot change a selected value).
inline std::uint64_t order_key(double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    return (bits & 0x8000000000000000ULL) ? ~bits : bits | 0x8000000000000000ULL;
}

constexpr std::size_t kBucketBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
// Below this size a plain selection is as fast as bucketing.
constexpr std::size_t kBucketingMinSize = 512;

// Buckets of order keys between the keys of the smallest and the largest value: bucket i holds
// the keys base + [i << shift, (i + 1) << shift), so bucket order is value order.
struct KeyBuckets {
    std::uint64_t base = 0;
    unsigned shift = 0;

    KeyBuckets(double lo, double hi) : base(order_key(lo)) {
        const std::uint64_t range = order_key(hi) - base;
        while ((range >> shift) >= kBuckets) ++shift;
    }
    std::size_t operator()(double x) const { return (order_key(x) - base) >> shift; }
};

// Puts the order statistics at the sorted positions `wanted[0..n_wanted)` (ascending, distinct)
// of v[0..n) into place, given how many values fall in each bucket. Only the few buckets holding
// a wanted position are gathered and selected in; the result equals a selection over the whole
// array.
void select_by_buckets(double* v, std::size_t n, const KeyBuckets& bucket,
                       const std::array<std::size_t, kBuckets>& counts, const std::size_t* wanted,
                       std::size_t n_wanted) {

    // The bucket of each wanted position, and where that bucket starts in sorted order.
    std::array<std::size_t, 6> bucket_of{};
    std::array<std::size_t, 6> bucket_start{};
    std::size_t start = 0;
    std::size_t b = 0;
    for (std::size_t w = 0; w < n_wanted; ++w) {
        while (start + counts[b] <= wanted[w]) start += counts[b++];
        bucket_of[w] = b;
        bucket_start[w] = start;
    }

    // Gather the distinct target buckets, in bucket order, into one scratch array.
    std::array<std::int32_t, kBuckets> slot;
    slot.fill(-1);
    std::array<std::size_t, 6> offset{};
    std::size_t gathered = 0;
    std::size_t n_targets = 0;
    for (std::size_t w = 0; w < n_wanted; ++w) {
        if (slot[bucket_of[w]] < 0) {
            slot[bucket_of[w]] = static_cast<std::int32_t>(n_targets);
            offset[n_targets++] = gathered;
            gathered += counts[bucket_of[w]];
        }
    }
    auto scratch = std::make_unique_for_overwrite<double[]>(gathered);
    std::array<std::size_t, 6> fill = offset;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t t = slot[bucket(v[i])];
        if (t >= 0) scratch[fill[static_cast<std::size_t>(t)]++] = v[i];
    }

    // Sorted order of the scratch is the concatenation of its buckets, so a wanted position
    // maps to its bucket's offset plus its rank inside the bucket.
    std::array<std::size_t, 6> local{};
    for (std::size_t w = 0; w < n_wanted; ++w) {
        const auto t = static_cast<std::size_t>(slot[bucket_of[w]]);
        local[w] = offset[t] + (wanted[w] - bucket_start[w]);
    }
    select_positions(scratch.get(), 0, gathered, local.data(), 0, n_wanted);
    for (std::size_t w = 0; w < n_wanted; ++w) v[wanted[w]] = scratch[local[w]];
}

} // namespace

ColumnStats compute_column_stats(const std::vector<double>& values) {
    ColumnStats stats;
    // The finite values in input order; uninitialised storage since every slot used is written.
    // The same pass keeps the extremes and the sum, added in input order.
    auto finite = std::make_unique_for_overwrite<double[]>(values.size());
    std::size_t n = 0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (const double x : values) {
        finite[n] = x;
        if (std::isfinite(x)) {
            ++n;
            lo = std::min(lo, x);
            hi = std::max(hi, x);
            sum += x;
        }
    }
    stats.n_samples = n;
    if (n == 0) {
        return stats;
    }
    double* v = finite.get();
    stats.min = lo;
    stats.max = hi;
    const double count = static_cast<double>(n);
    stats.mean = sum / count;

    // The squared deviations, and for larger inputs the bucket counts of the quantile
    // selection, in one pass: both loops are bound by their own dependency chains.
    const bool bucketed = n >= kBucketingMinSize;
    const KeyBuckets bucket(lo, hi);
    std::array<std::size_t, kBuckets> counts;
    double squares = 0.0;
    if (bucketed) {
        counts.fill(0);
        for (std::size_t i = 0; i < n; ++i) {
            const double d = v[i] - stats.mean;
            squares += d * d;
            ++counts[bucket(v[i])];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double d = v[i] - stats.mean;
            squares += d * d;
        }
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
    if (bucketed) {
        select_by_buckets(v, n, bucket, counts, wanted.data(), n_wanted);
    } else {
        select_positions(v, 0, n, wanted.data(), 0, n_wanted);
    }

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
