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

    // The extremes compare equal to both zeros, so a zero extreme stands for both: the range
    // runs from the key of -0.0 at the bottom to that of +0.0 at the top, and no zero of the
    // other sign falls outside it.
    KeyBuckets(double lo, double hi) : base(order_key(lo == 0.0 ? -0.0 : lo)) {
        const std::uint64_t range = order_key(hi == 0.0 ? 0.0 : hi) - base;
        while ((range >> shift) >= kBuckets) ++shift;
    }
    std::size_t operator()(double x) const { return (order_key(x) - base) >> shift; }
};

// The bucket of any finite value.
struct AnyBucket {
    KeyBuckets buckets;
    std::size_t operator()(double x) const { return buckets(x); }
};

// The bucket of a value above +0.0, whose order key is simply its bits with the sign bit set.
// Cheaper than the general key, and the common case: prices and volumes are positive.
struct PositiveBucket {
    KeyBuckets buckets;
    std::size_t operator()(double x) const {
        return ((std::bit_cast<std::uint64_t>(x) | 0x8000000000000000ULL) - buckets.base) >>
               buckets.shift;
    }
};

// Puts the order statistics at the sorted positions `wanted[0..n_wanted)` (ascending, distinct)
// of v[0..n) into place, given how many values fall in each bucket. Only the few buckets holding
// a wanted position are gathered and selected in; the result equals a selection over the whole
// array.
template <class BucketOf>
void select_by_buckets(double* v, std::size_t n, BucketOf bucket, const std::size_t* counts,
                       const std::size_t* wanted, std::size_t n_wanted) {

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

// The running state of one column through the passes of its statistics.
struct ColumnPass {
    const double* input = nullptr;
    std::size_t size = 0;
    double* finite = nullptr; // the finite values in input order, selected in place at the end
    std::size_t n = 0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    double mean = 0.0;
    double squares = 0.0;
    // The squares are of the deviations times 2^-squares_exponent: 0 unless the plain sum of
    // squares overflowed (see rescue_overflow).
    int squares_exponent = 0;
    KeyBuckets bucket{0.0, 0.0};
    std::size_t* counts = nullptr;
};

// One step of the first pass: keeps a finite value, its extremes and the sum in input order.
// Adding +0.0 for a skipped value leaves the sum's bits unchanged (a running sum that starts at
// +0.0 is never -0.0), so the step has no branch.
inline void gather_step(ColumnPass& c, std::size_t i) {
    const double x = c.input[i];
    const bool keep = std::isfinite(x);
    c.finite[c.n] = x;
    c.n += keep ? 1 : 0;
    c.lo = keep ? std::min(c.lo, x) : c.lo;
    c.hi = keep ? std::max(c.hi, x) : c.hi;
    c.sum += keep ? x : 0.0;
}

// One step of the second pass: the squared deviation and the bucket count of a finite value.
template <class BucketOf> void spread_step(ColumnPass& c, std::size_t i) {
    const double x = c.finite[i];
    const double d = x - c.mean;
    c.squares += d * d;
    ++c.counts[BucketOf{c.bucket}(x)];
}

// Runs `step` over every index of every column of the group. The sums and counts are each one
// dependency chain per column, so the columns advance side by side over their common length
// and the chains overlap; each column still sees its values in input order.
template <std::size_t K, class Step, class Length>
void interleaved(std::array<ColumnPass, K>& group, Length length, Step step) {
    std::size_t common = length(group[0]);
    for (std::size_t k = 1; k < K; ++k) common = std::min(common, length(group[k]));
    for (std::size_t i = 0; i < common; ++i) {
        for (std::size_t k = 0; k < K; ++k) step(group[k], i);
    }
    for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t i = common; i < length(group[k]); ++i) step(group[k], i);
    }
}

// The statistics of one column once both passes have run over it.
ColumnStats finish_stats(ColumnPass& c) {
    ColumnStats stats;
    stats.n_samples = c.n;
    if (c.n == 0) {
        return stats;
    }
    const std::size_t n = c.n;
    double* v = c.finite;
    stats.min = c.lo;
    stats.max = c.hi;
    stats.mean = c.mean;
    const double variance = c.squares / static_cast<double>(n);
    if (variance < 0.0) {
        stats.std = 1.0;
    } else {
        stats.std = std::ldexp(std::sqrt(variance), c.squares_exponent);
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
    if (n >= kBucketingMinSize) {
        if (c.lo > 0.0) {
            select_by_buckets(v, n, PositiveBucket{c.bucket}, c.counts, wanted.data(), n_wanted);
        } else {
            select_by_buckets(v, n, AnyBucket{c.bucket}, c.counts, wanted.data(), n_wanted);
        }
    } else {
        select_positions(v, 0, n, wanted.data(), 0, n_wanted);
    }

    std::array<double, 3> quantile{};
    for (std::size_t q = 0; q < 3; ++q) {
        const double below = v[index[q]];
        const double above = v[std::min(index[q] + 1, n - 1)];
        quantile[q] = fraction[q] * (above - below) + below;
        // Extremes of opposite sign can be further apart than the largest double; weighting
        // each end on its own then keeps the quantile between them (and exact at fraction 0).
        if (!std::isfinite(quantile[q])) {
            quantile[q] = (1.0 - fraction[q]) * below + fraction[q] * above;
        }
    }
    stats.median = quantile[1];
    stats.iqr = quantile[2] - quantile[0];
    if (std::fabs(stats.iqr) < 1e-12) {
        stats.iqr = 1.0;
    }
    return stats;
}

// The largest magnitude among the finite values of a column with these extremes, as a power of
// two: scaling by its inverse brings every value into [-1, 1], exactly.
int magnitude_exponent(const ColumnPass& c) {
    return std::ilogb(std::max(std::fabs(c.lo), std::fabs(c.hi))) + 1;
}

// The in-order sum keeps ordinary columns bit for bit as they always were; only when it left the
// range of doubles on finite values is the mean taken again from the values scaled by a power of
// two, which cannot overflow (each is at most 1 in magnitude) and loses nothing by the scaling.
void rescue_mean(ColumnPass& c) {
    if (c.n == 0 || std::isfinite(c.mean)) {
        return;
    }
    const int e = magnitude_exponent(c);
    double sum = 0.0;
    for (std::size_t i = 0; i < c.n; ++i) {
        sum += std::ldexp(c.finite[i], -e);
    }
    c.mean = std::ldexp(sum / static_cast<double>(c.n), e);
}

// Likewise for the sum of squared deviations: overflowed, it is taken again over the deviations
// scaled by a power of two (each at most 2 in magnitude), and finish_stats scales the standard
// deviation back. Called before the selection reorders the finite values.
void rescue_squares(ColumnPass& c) {
    if (c.n == 0 || std::isfinite(c.squares)) {
        return;
    }
    const int e = magnitude_exponent(c);
    const double mean = std::ldexp(c.mean, -e);
    double squares = 0.0;
    for (std::size_t i = 0; i < c.n; ++i) {
        const double d = std::ldexp(c.finite[i], -e) - mean;
        squares += d * d;
    }
    c.squares = squares;
    c.squares_exponent = e;
}

// The statistics of K columns, written to out[0..K). `finite` has room for all their values and
// `counts` for K bucket tables.
template <std::size_t K>
void group_stats(const std::vector<double>* const* columns, ColumnStats* out, double* finite,
                 std::size_t* counts) {
    std::array<ColumnPass, K> group;
    for (std::size_t k = 0; k < K; ++k) {
        group[k].input = columns[k]->data();
        group[k].size = columns[k]->size();
        group[k].finite = finite;
        finite += group[k].size;
    }
    interleaved(group, [](const ColumnPass& c) { return c.size; },
                [](ColumnPass& c, std::size_t i) { gather_step(c, i); });
    for (std::size_t k = 0; k < K; ++k) {
        ColumnPass& c = group[k];
        if (c.n > 0) {
            c.mean = c.sum / static_cast<double>(c.n);
            rescue_mean(c);
            c.bucket = KeyBuckets(c.lo, c.hi);
        }
        c.counts = counts + k * kBuckets;
        std::fill(c.counts, c.counts + kBuckets, std::size_t{0});
    }
    const auto finite_count = [](const ColumnPass& c) { return c.n; };
    if (std::all_of(group.begin(), group.end(), [](const ColumnPass& c) { return c.lo > 0.0; })) {
        interleaved(group, finite_count,
                    [](ColumnPass& c, std::size_t i) { spread_step<PositiveBucket>(c, i); });
    } else {
        interleaved(group, finite_count,
                    [](ColumnPass& c, std::size_t i) { spread_step<AnyBucket>(c, i); });
    }
    for (std::size_t k = 0; k < K; ++k) {
        rescue_squares(group[k]);
        out[k] = finish_stats(group[k]);
    }
}

// Columns per group: enough chains to overlap the latency of the additions, few enough to keep
// every column's state in registers.
constexpr std::size_t kMaxGroup = 4;

} // namespace

std::vector<ColumnStats>
compute_columns_stats(const std::vector<const std::vector<double>*>& columns) {
    std::vector<ColumnStats> result(columns.size());
    const std::size_t groups = (columns.size() + kMaxGroup - 1) / kMaxGroup;
    std::size_t largest = 0;
    std::size_t first = 0;
    // Groups of near-equal size, so that no column is left to run alone behind a full group.
    std::vector<std::size_t> group_size(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        group_size[g] = columns.size() / groups + (g < columns.size() % groups ? 1 : 0);
    }
    for (std::size_t g = 0; g < groups; ++g) {
        std::size_t values = 0;
        for (std::size_t k = 0; k < group_size[g]; ++k) values += columns[first + k]->size();
        largest = std::max(largest, values);
        first += group_size[g];
    }
    auto finite = std::make_unique_for_overwrite<double[]>(largest);
    auto counts = std::make_unique_for_overwrite<std::size_t[]>(kMaxGroup * kBuckets);
    first = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::vector<double>* const* group = columns.data() + first;
        ColumnStats* out = result.data() + first;
        switch (group_size[g]) {
        case 1: group_stats<1>(group, out, finite.get(), counts.get()); break;
        case 2: group_stats<2>(group, out, finite.get(), counts.get()); break;
        case 3: group_stats<3>(group, out, finite.get(), counts.get()); break;
        default: group_stats<4>(group, out, finite.get(), counts.get()); break;
        }
        first += group_size[g];
    }
    return result;
}

ColumnStats compute_column_stats(const std::vector<double>& values) {
    return compute_columns_stats({&values}).front();
}

} // namespace vantrel
