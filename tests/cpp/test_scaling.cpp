/*
 * Tests the vantrel scaling library with GoogleTest. It covers column statistics against a
 * full-sort reference from sorted_stats.hpp, and scaler objects from make_scaler against both the
 * stored-parameter functions and formulas written out in this file. It also covers
 * map_strided_values over many memory layouts, the text names of ScalerKind, and the JSON and
 * ScalerStore encodings. Exact result checks go through same_double, so NaN results and the sign
 * of zero must match, not only the value. The randomized tests draw from fixed-seed generators, so
 * every run sees the same inputs, and kBoundaryProbe gives the scalar, scaler-object and strided
 * tests the same edge values.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vantrel/scaler_json.hpp"
#include "vantrel/scaler_store.hpp"
#include "vantrel/scaling.hpp"

#include "sorted_stats.hpp"

namespace {

using nlohmann::json;
using vantrel::ColumnStats;
using vantrel::ScalerKind;
using vantrel::ScalerParams;

// The statistics skip these values, and every scaling path is expected to return them unchanged,
// whatever kind or clip range is set.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The six named kinds; tests that must also cover an unknown kind build their own list ending in
// static_cast<ScalerKind>(6).
constexpr ScalerKind kAllKinds[] = {ScalerKind::None,         ScalerKind::Standard,
                                    ScalerKind::ZeroStandard, ScalerKind::LogStandard,
                                    ScalerKind::MinMax,       ScalerKind::Robust};


// Tolerant comparison for statistics of hand-picked inputs: std is allowed 1e-6 and mean, median
// and IQR 1e-9, while min, max and the count must match exactly.
void expect_stats_near(const ColumnStats& got, const ColumnStats& want, const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_NEAR(got.mean, want.mean, 1e-9);
    EXPECT_NEAR(got.std, want.std, 1e-6);
    EXPECT_NEAR(got.median, want.median, 1e-9);
    EXPECT_NEAR(got.iqr, want.iqr, 1e-9);
    EXPECT_DOUBLE_EQ(got.min, want.min);
    EXPECT_DOUBLE_EQ(got.max, want.max);
    EXPECT_EQ(got.n_samples, want.n_samples);
}

// Exact comparison for statistics that two computations must produce identically. EXPECT_EQ uses
// ==, so a 0.0 field matches -0.0 here and the sign of a zero is not checked.
void expect_stats_identical(const ColumnStats& got, const ColumnStats& want) {
    EXPECT_EQ(got.mean, want.mean);
    EXPECT_EQ(got.std, want.std);
    EXPECT_EQ(got.median, want.median);
    EXPECT_EQ(got.iqr, want.iqr);
    EXPECT_EQ(got.min, want.min);
    EXPECT_EQ(got.max, want.max);
    EXPECT_EQ(got.n_samples, want.n_samples);
}

// Bit-level equality for results: any NaN matches any NaN, and equal values must also share the
// sign bit. So same_double(0.0, -0.0) is false although 0.0 == -0.0 is true; NaN payloads are not
// compared.
bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Builds stored parameters directly, bypassing fitting; an omitted bound stays empty, so that side
// is never clipped.
ScalerParams make_params(ScalerKind kind, ColumnStats stats, std::optional<double> lo = {},
                         std::optional<double> hi = {}) {
    ScalerParams p;
    p.kind = kind;
    p.stats = stats;
    p.clip_lo = lo;
    p.clip_hi = hi;
    return p;
}

// Arguments follow the aggregate order of ColumnStats (mean, std, median, iqr, min, max,
// n_samples), and every expectation below is written in that order.
ColumnStats stats_with(double mean, double std, double median, double iqr, double min, double max,
                       std::uint64_t n) {
    return ColumnStats{mean, std, median, iqr, min, max, n};
}

// ---------------------------------------------------------------------------------------------
// Column statistics

TEST(ColumnStats, KnownInputs) {
    // Value-initialized statistics are what an empty or all-non-finite column must produce,
    // whatever those defaults are.
    const ColumnStats defaults{};
    struct Case {
        const char* label;
        std::vector<double> values;
        ColumnStats want;
    };
    // Worked case 1..4: mean 2.5, population variance (2.25+0.25+0.25+2.25)/4 = 1.25, and
    // quartiles interpolated at positions 0.75 and 2.25 give 1.75 and 3.25, so IQR 1.5. Neither
    // non-finite entries nor order change this. A single or constant column has zero spread,
    // reported as std 1 and IQR 1. {0, 10} gives quartiles 2.5 and 7.5, so IQR 5; 10..50 gives
    // squared deviations summing to 1000, so variance 200.
    const Case cases[] = {
        {"1..4", {1, 2, 3, 4}, stats_with(2.5, std::sqrt(1.25), 2.5, 1.5, 1, 4, 4)},
        {"1..4 with NaN and inf", {kNaN, 1, 2, kInf, 3, -kInf, 4, kNaN},
         stats_with(2.5, std::sqrt(1.25), 2.5, 1.5, 1, 4, 4)},
        {"4..1 reversed", {4, 3, 2, 1}, stats_with(2.5, std::sqrt(1.25), 2.5, 1.5, 1, 4, 4)},
        {"10..50", {10, 20, 30, 40, 50}, stats_with(30, std::sqrt(200.0), 30, 20, 10, 50, 5)},
        {"empty", {}, defaults},
        {"only non-finite", {kNaN, kInf, -kInf, kNaN}, defaults},
        {"single", {5}, stats_with(5, 1, 5, 1, 5, 5, 1)},
        {"single among NaN", {kNaN, 5, kInf}, stats_with(5, 1, 5, 1, 5, 5, 1)},
        {"constant pair", {-7, -7}, stats_with(-7, 1, -7, 1, -7, -7, 2)},
        {"constant long", std::vector<double>(101, 0.25),
         stats_with(0.25, 1, 0.25, 1, 0.25, 0.25, 101)},
        {"two values", {0, 10}, stats_with(5, 5, 5, 5, 0, 10, 2)},
        // Quartiles 2.5 and 2.5 give a zero IQR replaced by 1; std stays real.
        {"zero iqr only", {0, 2.5, 2.5, 2.5, 100},
         stats_with(21.5, std::sqrt(1541.5), 2.5, 1, 0, 100, 5)},
    };
    for (const auto& c : cases) {
        expect_stats_near(vantrel::compute_column_stats(c.values), c.want, c.label);
    }
}

// The selection-based quantiles and in-order sums must equal the full-sort route bit for bit.
TEST(ColumnStats, MatchesSortedReferenceOnRandomInputs) {
    // Fixed seed: a failing trial reproduces from the trial number and length printed by
    // SCOPED_TRACE.
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int> small_len(0, 40);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Trials 0 to 2799 use lengths 0 to 40; the last 200 use 400 + 37k elements for k = 0..199, up
    // to 7763.
    for (int trial = 0; trial < 3000; ++trial) {
        // Small inputs take the plain selection, larger ones the bucketed one.
        const std::size_t n = trial < 2800 ? static_cast<std::size_t>(small_len(rng))
                                           : static_cast<std::size_t>(trial - 2800) * 37 + 400;
        // Six value styles cycle by trial, each giving a different pattern of ties, signs or
        // magnitudes for the quantile selection.
        const int style = trial % 6;
        std::vector<double> v(n);
        for (double& x : v) {
            const double u = unit(rng);
            // About 10 percent NaN and 3 percent infinities of either sign are mixed into every
            // style, so the finite count differs from n.
            if (u < 0.1) {
                x = kNaN;
            } else if (u < 0.13) {
                x = u < 0.115 ? kInf : -kInf;
            } else if (style == 0) {
                x = std::normal_distribution<double>(50, 20)(rng);
            } else if (style == 1) {
                x = static_cast<double>(static_cast<int>(unit(rng) * 4)); // many ties
            } else if (style == 2) {
                x = std::exp(unit(rng) * 40 - 20); // wide magnitudes
            } else if (style == 3) {
                x = -unit(rng) * 1e6;
            } else if (style == 4) {
                // This branch reuses u: only draws with u from 0.13 up to 0.15 become huge,
                // roughly 2 percent of elements.
                x = u < 0.15 ? 1e300 * unit(rng) : unit(rng); // a few huge values, a dense rest
            } else {
                // Since u is already at least 0.13, about 37 percent of elements become -0.0, 30
                // percent 0.0 and the rest small values of either sign.
                x = u < 0.5 ? -0.0 : (u < 0.8 ? 0.0 : unit(rng) - 0.5); // signed zeros
            }
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + " n " + std::to_string(n));
        // Exact equality means the selection-based statistics and the sorted reference must round
        // identically, not just closely.
        expect_stats_identical(vantrel::compute_column_stats(v), vantrel_test::sorted_reference_stats(v));
    }
}

// A zero extreme compares equal to the zero of the other sign, which may come later in the
// column; the quantiles still come out exact, whichever sign comes first.
TEST(ColumnStats, ZerosOfBothSignsAtTheExtremes) {
    // Both orders: the first element is one zero and every seventh later element is the zero of
    // the other sign.
    for (const double first_zero : {0.0, -0.0}) {
        // A short and a long column, so that both selection routes described above meet the mixed
        // zeros.
        for (const std::size_t n : {std::size_t{20}, std::size_t{3000}}) {
            std::vector<double> at_min{first_zero};
            std::vector<double> at_max{first_zero};
            for (std::size_t i = 1; i < n; ++i) {
                const double other_zero = -first_zero;
                // The nonzero entries of at_min are 1 to 13, so the zeros are its minimum; those
                // of at_max are -1 to -13, so the zeros are its maximum.
                at_min.push_back(i % 7 == 0 ? other_zero : 1.0 + static_cast<double>(i % 13));
                at_max.push_back(i % 7 == 0 ? other_zero : -1.0 - static_cast<double>(i % 13));
            }
            SCOPED_TRACE(testing::Message() << "first zero " << first_zero << " n " << n);
            expect_stats_identical(vantrel::compute_column_stats(at_min),
                                   vantrel_test::sorted_reference_stats(at_min));
            expect_stats_identical(vantrel::compute_column_stats(at_max),
                                   vantrel_test::sorted_reference_stats(at_max));
        }
    }
}

// Several columns fitted together give each column exactly its own statistics: groups of every
// size, columns of unequal lengths (so some run on alone after the others end), empty and
// all-NaN columns, and positive columns beside columns holding zeros or negative values.
TEST(ColumnStats, ColumnsTogetherEqualOneAtATime) {
    // Fixed seed; each trial builds a fresh group of columns and compares the joint fit with
    // single fits.
    std::mt19937_64 rng(777);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> column_count(0, 9);
    for (int trial = 0; trial < 300; ++trial) {
        // Zero to nine columns per trial, so an empty group is covered too.
        std::vector<std::vector<double>> columns(static_cast<std::size_t>(column_count(rng)));
        // Every third trial uses short columns of about 30 elements, the rest about 1500.
        const std::size_t base = trial % 3 == 0 ? 30 : 1500;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const int style = static_cast<int>(unit(rng) * 5);
            // Style 4 gives an empty column. Odd trials add 0 to 699 extra elements and even ones
            // 0 to 2, so odd trials have widely unequal lengths.
            const std::size_t n =
                style == 4 ? 0 : base + static_cast<std::size_t>(unit(rng) * (trial % 2 ? 700 : 3));
            for (std::size_t i = 0; i < n; ++i) {
                const double u = unit(rng);
                // Style 2 reuses u: draws with u below 0.5 are exact zeros, and those below 0.05
                // are then replaced by NaN.
                double x = style == 0   ? 100.0 + unit(rng) * 50.0 // positive
                           : style == 1 ? unit(rng) - 0.5          // both signs
                           : style == 2 ? (u < 0.5 ? 0.0 : unit(rng)) // zeros and positives
                                        : -unit(rng) * 1e3;       // negative
                // NaN and +inf come from the same u as the value and are applied after it, so they
                // override whatever the style chose.
                if (u < 0.05) x = kNaN;
                if (u > 0.995) x = kInf;
                columns[c].push_back(x);
            }
            // About one column in ten becomes all NaN after filling, keeping its length but
            // leaving no finite value.
            if (unit(rng) < 0.1) std::fill(columns[c].begin(), columns[c].end(), kNaN);
        }
        // compute_columns_stats reads the columns through these pointers, so columns must not be
        // resized while they are in use.
        std::vector<const std::vector<double>*> pointers;
        for (const auto& column : columns) pointers.push_back(&column);
        // One result per input column, in input order, which the size check and the indexed loop
        // below rely on.
        const std::vector<ColumnStats> together = vantrel::compute_columns_stats(pointers);
        ASSERT_EQ(together.size(), columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            SCOPED_TRACE("trial " + std::to_string(trial) + " column " + std::to_string(c));
            expect_stats_identical(together[c], vantrel::compute_column_stats(columns[c]));
        }
    }
}

TEST(FitScalerParams, EqualsFittingEachColumnWithItsOwnScaler) {
    // Columns holding ordinary data with NaN, mixed signs with an infinity and a large value,
    // nothing, only NaN, and 2000 equal values.
    const std::vector<std::vector<double>> columns = {
        {0.5, 3.0, 7.25, 1.0, 12.0, 4.0, kNaN, 2.0},
        {-1.0, -3.0, 0.25, kInf, 9.0, -0.5, 1e6, 0.0}, // at and below -1: no logarithm
        {},
        {kNaN, kNaN},
        std::vector<double>(2000, 3.5),
    };
    // Each fitted column is compared with a fresh make_scaler(kind) fitted on that column alone.
    // The joint fit must also leave both clip bounds empty.
    for (ScalerKind kind : kAllKinds) {
        SCOPED_TRACE(vantrel::scaler_kind_to_string(kind));
        const std::vector<ScalerParams> fitted = vantrel::fit_scaler_params(kind, columns);
        ASSERT_EQ(fitted.size(), columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            auto scaler = vantrel::make_scaler(kind);
            scaler->fit(columns[c]);
            const ScalerParams want = scaler->params();
            EXPECT_EQ(fitted[c].kind, kind);
            expect_stats_identical(fitted[c].stats, want.stats);
            EXPECT_FALSE(fitted[c].clip_lo.has_value());
            EXPECT_FALSE(fitted[c].clip_hi.has_value());
        }
    }
    // An empty column list yields an empty result rather than an exception.
    EXPECT_TRUE(vantrel::fit_scaler_params(ScalerKind::Robust, {}).empty());
    // An out-of-range kind value throws std::invalid_argument even though the columns themselves
    // are valid.
    EXPECT_THROW(vantrel::fit_scaler_params(static_cast<ScalerKind>(6), columns),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Scaler objects

TEST(Scaler, UnknownKindThrows) {
    // make_scaler rejects kinds outside the named ones with std::invalid_argument whose text is
    // exactly "Unknown ScalerKind"; FAIL runs only if nothing was thrown.
    try {
        vantrel::make_scaler(static_cast<ScalerKind>(6), std::nullopt);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown ScalerKind");
    }
    // Negative values are rejected too, and the clip argument may be omitted.
    EXPECT_THROW(vantrel::make_scaler(static_cast<ScalerKind>(-1)), std::invalid_argument);
}

TEST(Scaler, ParamsCarryKindStatsAndClip) {
    for (ScalerKind kind : kAllKinds) {
        // Clip bounds given to make_scaler come back from params() as given, and an unfitted
        // scaler reports value-initialized statistics.
        auto clipped = vantrel::make_scaler(kind, std::pair{-2.0, 2.0});
        const ScalerParams p = clipped->params();
        EXPECT_EQ(p.kind, kind);
        EXPECT_EQ(p.clip_lo, -2.0);
        EXPECT_EQ(p.clip_hi, 2.0);
        expect_stats_identical(p.stats, ColumnStats{});

        auto plain = vantrel::make_scaler(kind, std::nullopt);
        EXPECT_FALSE(plain->params().clip_lo.has_value());
        EXPECT_FALSE(plain->params().clip_hi.has_value());

        // An inverted range is stored as given.
        auto inverted = vantrel::make_scaler(kind, std::pair{3.0, -3.0});
        // No reordering takes place: lo stays 3 and hi stays -3; the clipping tests below show
        // what such a range does to values.
        EXPECT_EQ(inverted->params().clip_lo, 3.0);
        EXPECT_EQ(inverted->params().clip_hi, -3.0);
    }
}

TEST(Scaler, UnfittedStandardIsIdentity) {
    // Before any fit, a Standard scaler's transform returns its input unchanged.
    auto s = vantrel::make_scaler(ScalerKind::Standard);
    std::vector<double> v{-3.5, 0.0, 42.0};
    s->transform(v);
    EXPECT_EQ(v, (std::vector<double>{-3.5, 0.0, 42.0}));
}

TEST(Scaler, FitReplacesStatisticsEveryTime) {
    auto s = vantrel::make_scaler(ScalerKind::Robust, std::pair{-1.0, 1.0});
    s->fit({1, 2, 3, 4});
    // A second fit discards the first: the statistics equal those of 10..50 alone, not of all nine
    // values. The kind and clip bounds set at construction stay.
    s->fit({10, 20, 30, 40, 50});
    const ScalerParams p = s->params();
    expect_stats_near(p.stats, stats_with(30, std::sqrt(200.0), 30, 20, 10, 50, 5), "refit");
    EXPECT_EQ(p.kind, ScalerKind::Robust);
    EXPECT_EQ(p.clip_lo, -1.0);
}

// For every kind, the scaler object and the stored-parameter functions agree, and the inverse
// undoes the transform.
TEST(Scaler, TransformAgreesWithStoredParamsAndInverts) {
    // Training data with one NaN, which the fit leaves out.
    const std::vector<double> train{0.5, 3.0, 7.25, 1.0, 12.0, 4.0, kNaN, 2.0};
    // The probe covers negatives above -1 (valid for LogStandard), zero, values inside and beyond
    // the training range, and non-finite ones.
    const std::vector<double> probe{-0.5, 0.0, 1.0, 2.5, 8.0, 30.0, kNaN, kInf, -kInf};
    for (ScalerKind kind : kAllKinds) {
        SCOPED_TRACE(vantrel::scaler_kind_to_string(kind));
        auto s = vantrel::make_scaler(kind);
        s->fit(train);
        const ScalerParams p = s->params();
        std::vector<double> v = probe;
        s->transform(v);
        for (std::size_t i = 0; i < v.size(); ++i) {
            // No clip is set, so the object path and apply_scaler_value must agree bit for bit,
            // and the inverse can restore every finite probe.
            EXPECT_TRUE(same_double(v[i], vantrel::apply_scaler_value(probe[i], p)))
                << "element " << i;
        }
        s->inverse_transform(v);
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Finite probes come back within 1e-9 because scaling then unscaling rounds twice;
            // non-finite ones must come back with identical bits.
            if (std::isfinite(probe[i])) {
                EXPECT_NEAR(v[i], probe[i], 1e-9) << "element " << i;
            } else {
                EXPECT_TRUE(same_double(v[i], probe[i])) << "element " << i;
            }
        }
    }
}

TEST(Scaler, KnownStatisticsPerKind) {
    // Statistics of 10..50: mean 30, population std sqrt(200), median 30, IQR 20, min 10, max 50.
    const std::vector<double> data{10, 20, 30, 40, 50};
    struct Case {
        ScalerKind kind;
        double x;
        double want;
    };
    // Worked values with s = sqrt(200): Standard gives (30+s-30)/s = 1, ZeroStandard 3s/s = 3,
    // MinMax (20-10)/40 = 0.25, Robust (40-30)/20 = 0.5. LogStandard has its own tests below.
    const Case cases[] = {
        {ScalerKind::None, 35, 35},
        {ScalerKind::Standard, 30 + std::sqrt(200.0), 1.0},
        {ScalerKind::ZeroStandard, std::sqrt(200.0) * 3, 3.0},
        {ScalerKind::MinMax, 20, 0.25},
        {ScalerKind::Robust, 40, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vantrel::scaler_kind_to_string(c.kind));
        auto s = vantrel::make_scaler(c.kind);
        s->fit(data);
        std::vector<double> v{c.x};
        s->transform(v);
        EXPECT_NEAR(v[0], c.want, 1e-12);
    }
}

TEST(Scaler, NonFiniteElementsUntouchedByEveryKind) {
    for (ScalerKind kind : kAllKinds) {
        // The clip range [-1, 1] is set so that the check also shows infinities are not pulled to
        // the bounds.
        auto s = vantrel::make_scaler(kind, std::pair{-1.0, 1.0});
        s->fit({1, 2, 3, 100});
        std::vector<double> v{kNaN, kInf, -kInf};
        s->transform(v);
        EXPECT_TRUE(std::isnan(v[0]));
        EXPECT_EQ(v[1], kInf);
        EXPECT_EQ(v[2], -kInf);
        s->inverse_transform(v);
        EXPECT_TRUE(std::isnan(v[0]));
        EXPECT_EQ(v[1], kInf);
        EXPECT_EQ(v[2], -kInf);
    }
}

TEST(Scaler, LogStandardUsesOnlyValuesAboveMinusOne) {
    auto s = vantrel::make_scaler(ScalerKind::LogStandard);
    // Only 0 and e-1 are kept: -1 and -3 have no log1p, and NaN and inf are skipped. Their log1p
    // values 0 and 1 give mean 0.5, std 0.5, median 0.5, IQR 0.5, min 0, max 1 over 2 samples, so
    // the statistics describe log space.
    s->fit({-1, -3, 0, std::exp(1.0) - 1, kNaN, kInf});
    expect_stats_near(s->params().stats, stats_with(0.5, 0.5, 0.5, 0.5, 0, 1, 2), "log fit");

    std::vector<double> v{-2, 0};
    s->transform(v);
    EXPECT_TRUE(std::isnan(v[0]));
    // log1p(0) = 0, so (0 - 0.5) / 0.5 = -1.
    EXPECT_NEAR(v[1], -1.0, 1e-12);

    std::vector<double> back{1.0};
    s->inverse_transform(back);
    // The inverse restores log space and undoes log1p: expm1(1 * 0.5 + 0.5) = expm1(1) = e - 1.
    EXPECT_NEAR(back[0], std::exp(1.0) - 1, 1e-12);
}

TEST(Scaler, LogStandardSkippedValuesAreMissingNotClipped) {
    // Same log-space statistics as above (log1p values 0 and 1), with clip range [0, 0.5].
    auto s = vantrel::make_scaler(ScalerKind::LogStandard, std::pair{0.0, 0.5});
    s->fit({0, std::exp(1.0) - 1});
    std::vector<double> v{-1, -5, 0, 100};
    s->transform(v);
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]));
    // 0 scales to -1 and is raised to the lower bound 0. 100 scales to (log1p(100) - 0.5) / 0.5,
    // about 8.2, and is lowered to 0.5. The values at or below -1 stay NaN instead of taking the
    // lower bound.
    EXPECT_EQ(v[2], 0.0);
    EXPECT_EQ(v[3], 0.5);
}

TEST(Scaler, ClippingBothWaysAndInvertedRange) {
    const std::vector<double> train{-1, 1, -1, 1}; // mean 0, std 1
    auto clipped = vantrel::make_scaler(ScalerKind::Standard, std::pair{-3.0, 3.0});
    clipped->fit(train);
    // With mean 0 and std 1 the scaling itself is the identity, so the expected outputs show the
    // clip alone.
    std::vector<double> v{10, -10, 2};
    clipped->transform(v);
    EXPECT_EQ(v, (std::vector<double>{3, -3, 2}));
    // Clipping is not undone: 3 maps back to mean + 3 std.
    clipped->inverse_transform(v);
    EXPECT_EQ(v, (std::vector<double>{3, -3, 2}));

    // An inverted range applies its bounds one after the other, lower first: everything ends at
    // the upper bound, as with the stored-parameter functions.
    auto inverted = vantrel::make_scaler(ScalerKind::Standard, std::pair{3.0, -3.0});
    inverted->fit(train);
    std::vector<double> w{10, -10, 2};
    inverted->transform(w);
    // Trace with lo 3 and hi -3: 10 is not below 3 but is above -3, so it becomes -3. -10 is
    // raised to 3 and then lowered to -3, and 2 likewise ends at -3.
    EXPECT_EQ(w, (std::vector<double>{-3, -3, -3}));
    const ScalerParams p = inverted->params();
    EXPECT_EQ(vantrel::apply_scaler_value(10, p), -3.0);
    EXPECT_EQ(vantrel::apply_scaler_value(-10, p), -3.0);

    // The None kind still clips: 5 and -5 become 1 and -1, while 0.5 lies inside the range.
    auto identity = vantrel::make_scaler(ScalerKind::None, std::pair{-1.0, 1.0});
    std::vector<double> ident{5, -5, 0.5};
    identity->transform(ident);
    EXPECT_EQ(ident, (std::vector<double>{1, -1, 0.5}));
}

// For every kind, the scaler objects clip an inverted range exactly as the stored-parameter
// functions do: non-finite values stay, LogStandard values at or below -1 become NaN, the rest
// end at the upper bound.
TEST(Scaler, InvertedClipRangeAgreesWithStoredParamsForEveryKind) {
    // Training data shared by every kind; each result is checked against the scalar function and
    // against a directly computed expectation.
    const std::vector<double> train{0.5, 3.0, 7.25, 1.0, 12.0, 4.0, kNaN, 2.0};
    const std::vector<double> probe{-5.0, -1.0, -0.0, 0.0, 0.5, 2.0, 7.0, 100.0, kNaN, kInf, -kInf};
    // Every range has lo above hi, one of them wholly negative.
    const std::pair<double, double> ranges[] = {{2.0, 1.0}, {0.5, -0.5}, {-0.25, -3.0}};
    for (ScalerKind kind : kAllKinds) {
        for (const auto& range : ranges) {
            SCOPED_TRACE(testing::Message() << vantrel::scaler_kind_to_string(kind) << " range "
                                            << range.first << ", " << range.second);
            auto s = vantrel::make_scaler(kind, range);
            s->fit(train);
            const ScalerParams p = s->params();
            std::vector<double> v = probe;
            s->transform(v);
            for (std::size_t i = 0; i < v.size(); ++i) {
                EXPECT_TRUE(same_double(v[i], vantrel::apply_scaler_value(probe[i], p)))
                    << "element " << i << ": " << v[i];
                const bool missing = kind == ScalerKind::LogStandard && probe[i] <= -1.0;
                // Every finite value ends at hi. A value below lo is raised to lo, which exceeds
                // hi, and any other value is already at least lo, so the upper bound then lowers
                // it to hi. LogStandard inputs at or below -1 are NaN before clipping, and
                // non-finite inputs skip clipping.
                const double want = !std::isfinite(probe[i]) ? probe[i]
                                    : missing                 ? kNaN
                                                              : range.second;
                EXPECT_TRUE(same_double(v[i], want)) << "element " << i << ": " << v[i];
            }
        }
    }
}

TEST(Scaler, MinMaxOnSingleValueUsesUnitRange) {
    auto s = vantrel::make_scaler(ScalerKind::MinMax);
    // A single value gives min = max = 5, a zero range the test expects to be replaced by 1.
    // MinMax then becomes x - 5: 7 gives 2 and 2 gives -3.
    s->fit({5});
    std::vector<double> v{5, 7, 2};
    s->transform(v);
    EXPECT_EQ(v, (std::vector<double>{0, 2, -3}));
}

TEST(Scaler, FitTransformEqualsFitThenTransform) {
    const std::vector<double> data{3, kNaN, -1, 8, 8, 0.5, kInf, 12};
    for (ScalerKind kind : kAllKinds) {
        // Two scalers with the same clip; fit_transform must match a separate fit and transform,
        // both in the fitted statistics and in every output bit.
        auto a = vantrel::make_scaler(kind, std::pair{-1.5, 1.5});
        auto b = vantrel::make_scaler(kind, std::pair{-1.5, 1.5});
        std::vector<double> va = data;
        std::vector<double> vb = data;
        a->fit_transform(va);
        b->fit(vb);
        b->transform(vb);
        expect_stats_identical(a->params().stats, b->params().stats);
        for (std::size_t i = 0; i < data.size(); ++i) {
            EXPECT_TRUE(same_double(va[i], vb[i]));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Scalar functions on stored parameters

TEST(ScalarFunctions, KnownCases) {
    // Statistics chosen per formula: mean 10 and std 2 for the standard kinds, and std 1e-13 below
    // the spread guard. Also min = max = 5 for MinMax, median 3 with IQR 4 for Robust, and
    // log-space mean and std 0.5 for LogStandard. Fields a kind does not read are arbitrary.
    const ColumnStats mean10_std2 = stats_with(10, 2, 0, 1, 0, 0, 0);
    const ColumnStats tiny_std = stats_with(10, 1e-13, 0, 1, 0, 0, 0);
    const ColumnStats flat5 = stats_with(0, 1, 0, 1, 5, 5, 1);
    const ColumnStats robust = stats_with(0, 1, 3, 4, 0, 0, 0);
    const ColumnStats log_stats = stats_with(0.5, 0.5, 0, 1, 0, 1, 2);
    struct Case {
        const char* label;
        ScalerParams params;
        double raw;
        double scaled;
        double back; // inverse of `scaled`
    };
    // Worked numbers: (14-10)/2 = 2; with std 1e-13 guarded to 1, 14-10 = 4; 14/2 = 7; (7-5)/1 =
    // 2; (11-3)/4 = 2; (log1p(e-1)-0.5)/0.5 = 1. The inverse does not undo clipping: scaled 1 maps
    // back to 1 under None. With only an upper bound, -5 stays and inverts to -5*2+10 = 0. An
    // unknown kind returns its input even with bounds 0 and 0.
    const Case cases[] = {
        {"standard", make_params(ScalerKind::Standard, mean10_std2), 14, 2, 14},
        {"standard tiny std", make_params(ScalerKind::Standard, tiny_std), 14, 4, 14},
        {"zero standard", make_params(ScalerKind::ZeroStandard, mean10_std2), 14, 7, 14},
        {"min max flat", make_params(ScalerKind::MinMax, flat5), 7, 2, 7},
        {"robust", make_params(ScalerKind::Robust, robust), 11, 2, 11},
        {"log standard", make_params(ScalerKind::LogStandard, log_stats), std::exp(1.0) - 1, 1,
         std::exp(1.0) - 1},
        {"none clip above", make_params(ScalerKind::None, {}, -1.0, 1.0), 5, 1, 1},
        {"none clip below", make_params(ScalerKind::None, {}, -1.0, 1.0), -5, -1, -1},
        {"none inside", make_params(ScalerKind::None, {}, -1.0, 1.0), 0.5, 0.5, 0.5},
        {"inverted bounds below", make_params(ScalerKind::None, {}, 2.0, 1.0), 0, 1, 1},
        {"inverted bounds above", make_params(ScalerKind::None, {}, 2.0, 1.0), 3, 1, 1},
        {"only upper bound", make_params(ScalerKind::Standard, mean10_std2, {}, 1.0), 0, -5, 0},
        {"unknown kind", make_params(static_cast<ScalerKind>(9), mean10_std2, 0.0, 0.0), 14, 14,
         14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_NEAR(vantrel::apply_scaler_value(c.raw, c.params), c.scaled, 1e-12);
        EXPECT_NEAR(vantrel::inverse_apply_scaler_value(c.scaled, c.params), c.back, 1e-12);
    }
}

// A LogStandard value at or below -1 has no logarithm: it is missing (NaN) on every scaling
// path, whatever the clip bounds, its inverse stays NaN, and the fit leaves it out.
TEST(ScalarFunctions, LogStandardAtOrBelowMinusOneIsMissing) {
    // LogStandard parameters with clip range [0, 3]; without the missing-value rule these inputs
    // would be raised to 0.
    const ScalerParams p =
        make_params(ScalerKind::LogStandard, stats_with(0.5, 0.5, 0, 1, 0, 1, 2), 0.0, 3.0);
    // Inputs exactly at -1, well below it, hugely negative, and one representable step below -1.
    const std::vector<double> raw{-1.0, -5.0, -1e300, std::nextafter(-1.0, -2.0)};
    auto scaler = vantrel::make_scaler(ScalerKind::LogStandard, std::pair{0.0, 3.0});
    // The three entries at or below -1 are left out of the fit, leaving 0 and e-1: two samples
    // with log-space mean 0.5.
    scaler->fit({-1.0, -3.0, 0.0, std::exp(1.0) - 1, -1.0});
    EXPECT_EQ(scaler->params().stats.n_samples, 2u);
    EXPECT_DOUBLE_EQ(scaler->params().stats.mean, 0.5);
    std::vector<double> transformed = raw;
    scaler->transform(transformed);
    // prepare_scaler builds a per-column evaluator from p; it is checked on the same inputs as the
    // per-value function and the scaler object.
    const vantrel::PreparedScaler prepared = vantrel::prepare_scaler(p);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(raw[i]);
        EXPECT_TRUE(std::isnan(vantrel::apply_scaler_value(raw[i], p)));
        EXPECT_TRUE(std::isnan(prepared.apply(raw[i])));
        EXPECT_TRUE(std::isnan(transformed[i]));
        EXPECT_TRUE(std::isnan(vantrel::inverse_apply_scaler_value(transformed[i], p)));
    }
    std::vector<double> back = transformed;
    scaler->inverse_transform(back);
    for (const double x : back) EXPECT_TRUE(std::isnan(x));
    // Just above -1 the logarithm exists: a finite value, clipped as usual.
    EXPECT_EQ(vantrel::apply_scaler_value(std::nextafter(-1.0, 0.0), p), 0.0);
}

TEST(ScalarFunctions, NonFinitePassesThroughEveryKind) {
    for (ScalerKind kind : kAllKinds) {
        // Arbitrary statistics and a clip range [-0.5, 0.5] that infinities would exceed if they
        // were clipped.
        const ScalerParams p = make_params(kind, stats_with(3, 2, 1, 2, 0, 4, 9), -0.5, 0.5);
        for (double x : {kNaN, kInf, -kInf}) {
            EXPECT_TRUE(same_double(vantrel::apply_scaler_value(x, p), x));
            EXPECT_TRUE(same_double(vantrel::inverse_apply_scaler_value(x, p), x));
        }
    }
}

TEST(ScalarFunctions, FittedScalerAndInverseTransformValue) {
    // Standard with mean 10 and std 2: 13 scales to (13-10)/2 = 1.5, and 1.5 unscales to 1.5*2+10
    // = 13, both exact in binary, so EXPECT_EQ is used.
    const vantrel::FittedScaler s(
        make_params(ScalerKind::Standard, stats_with(10, 2, 0, 1, 0, 0, 0)));
    EXPECT_EQ(vantrel::inverse_transform_value(s, 1.5), 13.0);
    EXPECT_EQ(s.transform(13.0), 1.5);
    EXPECT_EQ(s.inverse_transform(1.5), 13.0);
    EXPECT_EQ(s.params().stats.mean, 10.0);

    // A default-constructed FittedScaler reports kind None and passes values through.
    const vantrel::FittedScaler identity;
    EXPECT_EQ(identity.params().kind, ScalerKind::None);
    EXPECT_EQ(identity.transform(-4.25), -4.25);
}

// The hoisted per-column form must give exactly the per-value results.
TEST(ScalarFunctions, PreparedScalerIsBitIdentical) {
    // Fixed seed; each trial builds random parameters, so the trial number identifies a failing
    // case.
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> wide(-50.0, 50.0);
    std::uniform_int_distribution<int> pick(0, 7);
    const double specials[] = {kNaN, kInf, -kInf, -1.0, -0.0, 1e-13, 0.0};
    for (int trial = 0; trial < 600; ++trial) {
        ScalerParams p;
        p.kind = static_cast<ScalerKind>(trial % 7); // 6 is an unknown kind
        // Every fifth trial makes every spread degenerate (std 1e-14, IQR -5e-13, min = max = -3),
        // so the guard applies in each formula.
        const bool degenerate = trial % 5 == 0;
        p.stats = stats_with(wide(rng), degenerate ? 1e-14 : std::fabs(wide(rng)), wide(rng),
                             degenerate ? -5e-13 : wide(rng), -3, degenerate ? -3 : 20, 10);
        // Bit 1 of the draw adds a lower bound and bit 2 an upper one, covering all four bound
        // combinations.
        const int bounds = pick(rng);
        if (bounds & 1) {
            p.clip_lo = wide(rng) / 10;
        }
        if (bounds & 2) {
            p.clip_hi = wide(rng) / 10;
        }
        const vantrel::PreparedScaler prepared = vantrel::prepare_scaler(p);
        for (int i = 0; i < 40; ++i) {
            // The first seven inputs are the edge values in specials; the rest are uniform in
            // [-50, 50).
            const double x = i < 7 ? specials[i] : wide(rng);
            ASSERT_TRUE(same_double(prepared.apply(x), vantrel::apply_scaler_value(x, p)))
                << "trial " << trial << " x " << x;
        }
    }
}

// The scaling formulas written out on the stored statistics, independently of the library's
// PreparedScaler, for the bit-for-bit comparisons below.
double reference_scale(double value, const ScalerParams& p) {
    // Non-finite values return before any formula or clip step.
    if (!std::isfinite(value)) {
        return value;
    }
    const ColumnStats& s = p.stats;
    double scaled;
    switch (p.kind) {
    case ScalerKind::None:
        scaled = value;
        break;
    case ScalerKind::Standard:
        scaled = (value - s.mean) / vantrel::guarded_spread(s.std);
        break;
    case ScalerKind::ZeroStandard:
        scaled = value / vantrel::guarded_spread(s.std);
        break;
    case ScalerKind::LogStandard:
        // The NaN return comes before the clip step, so clip bounds never turn a missing value
        // into a number.
        if (value <= -1.0) {
            return kNaN; // no logarithm: missing
        }
        scaled = (std::log1p(value) - s.mean) / vantrel::guarded_spread(s.std);
        break;
    case ScalerKind::MinMax:
        // max - min can overflow to infinity for extreme statistics, and the stats table below
        // includes such a row.
        scaled = (value - s.min) / vantrel::guarded_spread(s.max - s.min);
        break;
    case ScalerKind::Robust:
        scaled = (value - s.median) / vantrel::guarded_spread(s.iqr);
        break;
    // Unknown kinds return the raw value and also skip the clip step.
    default:
        return value;
    }
    // Lower bound first, then upper. A comparison with a NaN bound is false, so a NaN bound never
    // applies. A 0.0 result is not replaced by a -0.0 bound, since 0.0 < -0.0 is false.
    if (p.clip_lo && scaled < *p.clip_lo) {
        scaled = *p.clip_lo;
    }
    if (p.clip_hi && scaled > *p.clip_hi) {
        scaled = *p.clip_hi;
    }
    return scaled;
}

// Inverse formulas: no clipping and no -1 check; LogStandard restores log space with the spread
// and mean, then undoes log1p with expm1.
double reference_unscale(double value, const ScalerParams& p) {
    if (!std::isfinite(value)) {
        return value;
    }
    const ColumnStats& s = p.stats;
    switch (p.kind) {
    case ScalerKind::None:
        return value;
    case ScalerKind::Standard:
        return value * vantrel::guarded_spread(s.std) + s.mean;
    case ScalerKind::ZeroStandard:
        return value * vantrel::guarded_spread(s.std);
    case ScalerKind::LogStandard:
        return std::expm1(value * vantrel::guarded_spread(s.std) + s.mean);
    case ScalerKind::MinMax:
        return value * vantrel::guarded_spread(s.max - s.min) + s.min;
    case ScalerKind::Robust:
        return value * vantrel::guarded_spread(s.iqr) + s.median;
    default:
        return value;
    }
}

// Values around every boundary of the formulas: non-finite, signed zeros, -1 and its neighbours
// for the logarithm, tiny and huge magnitudes.
const std::vector<double> kBoundaryProbe = {
    kNaN, kInf, -kInf, -1.0, std::nextafter(-1.0, -2.0), std::nextafter(-1.0, 0.0), -0.0, 0.0,
    1e-13, -1e-13, 5e-324, 0.75, 3.7, -250.0, 12.5, 1e300, -1e300, 1e-300};

// Every scalar path (apply_scaler_value, PreparedScaler, FittedScaler, inverse_transform_value)
// gives the bits of the written-out formulas, for every kind, spreads on both sides of the 1e-12
// guard, zero offsets of either sign and every shape of clip range.
TEST(ScalarFunctions, EveryScalarPathMatchesTheFormulasBitForBit) {
    // Each row meets every clip shape and every kind below: 6 rows, 8 clips and 7 kinds, each over
    // all 18 probe values.
    const ColumnStats stats_table[] = {
        stats_with(2.5, 1.75, -3.0, 4.5, -2.0, 9.0, 8),
        stats_with(10, 1e-13, 0.5, -5e-13, 4, 4 + 1e-13, 3),        // every spread guarded
        stats_with(10, 1e-12, 0.5, -1e-12, 4, 4 + 1e-12, 3),        // at the guard: kept
        stats_with(-0.0, 0.0, -0.0, -0.0, -0.0, -0.0, 1),           // zero spreads, negative zeros
        stats_with(1e300, 1e-300, -1e300, 1e300, -1e308, 1e308, 2), // overflowing range
        stats_with(0.5, 0.5, 0.0, 1.0, 0.0, 1.0, 2),
    };
    struct Clip {
        std::optional<double> lo, hi;
    };
    // Clip shapes: none, a normal range, each bound alone, an inverted range, a NaN lower bound
    // that never fires, and both orders of signed zeros.
    const Clip clips[] = {{{}, {}},   {-1.5, 2.0},  {-0.5, {}},  {{}, 0.25},
                          {2.0, 1.0}, {kNaN, 1.0}, {-0.0, 0.0}, {0.0, -0.0}};
    // 6 is an unknown kind: every path passes its values unchanged.
    const ScalerKind kinds[] = {ScalerKind::None,         ScalerKind::Standard,
                                ScalerKind::ZeroStandard, ScalerKind::LogStandard,
                                ScalerKind::MinMax,       ScalerKind::Robust,
                                static_cast<ScalerKind>(6)};
    for (ScalerKind kind : kinds) {
        for (std::size_t si = 0; si < std::size(stats_table); ++si) {
            for (std::size_t ci = 0; ci < std::size(clips); ++ci) {
                const ScalerParams p =
                    make_params(kind, stats_table[si], clips[ci].lo, clips[ci].hi);
                const vantrel::PreparedScaler prepared = vantrel::prepare_scaler(p);
                const vantrel::FittedScaler fitted(p);
                for (double x : kBoundaryProbe) {
                    SCOPED_TRACE(testing::Message()
                                 << "kind " << static_cast<int>(kind) << " stats " << si
                                 << " clip " << ci << " x " << x);
                    // One reference value per probe is compared with every path, so all paths must
                    // also agree with one another.
                    const double scaled = reference_scale(x, p);
                    EXPECT_TRUE(same_double(vantrel::apply_scaler_value(x, p), scaled));
                    EXPECT_TRUE(same_double(prepared.apply(x), scaled));
                    EXPECT_TRUE(same_double(fitted.transform(x), scaled));
                    const double raw = reference_unscale(x, p);
                    EXPECT_TRUE(same_double(vantrel::inverse_apply_scaler_value(x, p), raw));
                    EXPECT_TRUE(same_double(prepared.inverse(x), raw));
                    EXPECT_TRUE(same_double(fitted.inverse_transform(x), raw));
                    EXPECT_TRUE(same_double(vantrel::inverse_transform_value(fitted, x), raw));
                }
            }
        }
    }
}

// The scaler objects give the bits of the written-out formulas on their own parameters, both
// ways, for every kind, fitted on columns that exercise the spread guard and signed zeros.
TEST(Scaler, TransformAndInverseMatchTheFormulasBitForBit) {
    // Each training column meets every clip option and kind. The fit runs through the library, and
    // the reference formulas are applied to whatever params() then reports.
    const std::vector<std::vector<double>> trains = {
        {0.5, 3.0, 7.25, 1.0, 12.0, 4.0, kNaN, 2.0},
        {5.0, 5.0 + 1e-13, 5.0}, // min-max range below the guard
        {-0.0, -0.0},            // constant negative zero
        {},                      // unfitted statistics
        {-3.0, -1.0, 1e-9, 1e12, kInf},
    };
    // Clip options include a -inf lower bound, which no value falls below, and a NaN lower bound
    // whose comparisons are always false.
    const std::optional<std::pair<double, double>> clips[] = {
        std::nullopt,         std::pair{-1.5, 2.0}, std::pair{-kInf, 0.25},
        std::pair{2.0, 1.0},  std::pair{kNaN, 1.0}, std::pair{-0.0, 0.0}};
    for (ScalerKind kind : kAllKinds) {
        for (std::size_t ti = 0; ti < trains.size(); ++ti) {
            for (std::size_t ci = 0; ci < std::size(clips); ++ci) {
                SCOPED_TRACE(testing::Message() << vantrel::scaler_kind_to_string(kind)
                                                << " train " << ti << " clip " << ci);
                auto s = vantrel::make_scaler(kind, clips[ci]);
                s->fit(trains[ti]);
                const ScalerParams p = s->params();
                std::vector<double> v = kBoundaryProbe;
                s->transform(v);
                std::vector<double> w = kBoundaryProbe;
                s->inverse_transform(w);
                for (std::size_t i = 0; i < kBoundaryProbe.size(); ++i) {
                    EXPECT_TRUE(same_double(v[i], reference_scale(kBoundaryProbe[i], p)))
                        << "scale x " << kBoundaryProbe[i] << " got " << v[i];
                    EXPECT_TRUE(same_double(w[i], reference_unscale(kBoundaryProbe[i], p)))
                        << "unscale x " << kBoundaryProbe[i] << " got " << w[i];
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Strided arrays

// One array layout: extents, strides in bytes, and bytes by which the first element is moved off
// its natural alignment.
struct Layout {
    const char* name;
    std::vector<std::ptrdiff_t> shape;
    std::vector<std::ptrdiff_t> strides; // in bytes, for 8-byte elements; scaled for 4-byte ones
    std::size_t misalign = 0;
};

// Layouts cover zero dimensions (one element), negative strides, non-C orders, strides that are
// not multiples of the element size, a misaligned start and a zero extent (no elements). The
// extent-1 axis has stride 1000, which never contributes because its index is always 0.
const Layout kLayouts[] = {
    {"zero-dimensional", {}, {}},
    {"contiguous", {7}, {8}},
    {"contiguous misaligned", {7}, {8}, 1},
    {"every third", {5}, {24}},
    {"reversed", {6}, {-8}},
    {"C order 2-D", {3, 4}, {32, 8}},
    {"transposed 2-D", {3, 4}, {8, 24}},
    {"extent-1 axis with any stride", {2, 1, 3}, {24, 1000, 8}},
    {"odd byte strides", {2, 3}, {40, 13}, 3},
    {"3-D reversed middle axis", {2, 3, 2}, {48, -16, 8}},
    {"empty", {0, 5}, {40, 8}},
};

// Byte offset of element `flat` (C order) of `layout` from the first element.
std::ptrdiff_t element_offset(const std::vector<std::ptrdiff_t>& shape,
                              const std::vector<std::ptrdiff_t>& strides, std::size_t flat) {
    // Peels the C-order index starting from the last axis. For shape {3, 4}, strides {32, 8} and
    // flat 6, axis 1 gives 6 % 4 = 2, which is 16 bytes, and axis 0 gives 1, which is 32 bytes,
    // for a total of 48. Extents must be positive; callers only reach here when the element count
    // is nonzero.
    std::ptrdiff_t offset = 0;
    // axis-- > 0 walks from the last axis down to 0 without the unsigned index wrapping below
    // zero.
    for (std::size_t axis = shape.size(); axis-- > 0;) {
        const auto extent = static_cast<std::size_t>(shape[axis]);
        offset += static_cast<std::ptrdiff_t>(flat % extent) * strides[axis];
        flat /= extent;
    }
    return offset;
}

// Lays `values` out in a byte buffer as `layout` says (C order), maps them with
// map_strided_values and checks every element against the scalar function of its value, rounded
// to Scalar; the elements after the count stay untouched.
template <class Scalar>
void check_strided(const Layout& layout, const ScalerParams& p, vantrel::ScaleDirection direction,
                   const std::vector<double>& values) {
    // float elements take half of each stride that is a multiple of 8, keeping the same element
    // pitch; other strides, such as 13, stay as byte offsets.
    std::vector<std::ptrdiff_t> strides = layout.strides;
    for (std::ptrdiff_t& stride : strides) {
        if (sizeof(Scalar) == 4 && stride % 8 == 0) {
            stride /= 2;
        }
    }
    // Product of the extents: 1 for the zero-dimensional layout, 0 for the empty one.
    std::size_t count = 1;
    for (const std::ptrdiff_t extent : layout.shape) {
        count *= static_cast<std::size_t>(extent);
    }
    // Lowest and highest byte offsets reached, so negative strides can be placed inside the
    // buffer; both start at 0 because element 0 sits at offset 0.
    std::ptrdiff_t lowest = 0;
    std::ptrdiff_t highest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::ptrdiff_t at = element_offset(layout.shape, strides, i);
        lowest = std::min(lowest, at);
        highest = std::max(highest, at);
    }
    // The buffer holds the span of offsets plus one element, plus 16 bytes of slack that leaves
    // room for misalign. Example: reversed {6}, {-8} spans -40..0, giving 40 + 8 + 16 = 64 bytes.
    std::vector<char> buffer(static_cast<std::size_t>(highest - lowest) + sizeof(Scalar) + 16);
    // first sits -lowest bytes into the buffer, so the most negative offset lands at the buffer
    // start before misalign is added.
    char* first = buffer.data() + (-lowest) + layout.misalign;
    for (std::size_t i = 0; i < count; ++i) {
        // Values repeat cyclically when the layout has more elements than the probe. memcpy writes
        // them because the address may be misaligned.
        const auto value = static_cast<Scalar>(values[i % values.size()]);
        std::memcpy(first + element_offset(layout.shape, strides, i), &value, sizeof(Scalar));
    }
    // The sentinel is exactly representable in float and double, so any overwritten slot shows up.
    constexpr Scalar untouched = Scalar(-12345.5);
    // Two extra slots past count detect writes beyond the last element.
    std::vector<Scalar> out(count + 2, untouched);
    vantrel::map_strided_values(p, direction, first, layout.shape, strides, out.data());
    for (std::size_t i = 0; i < count; ++i) {
        // The expectation starts from the input rounded to Scalar, as stored in the buffer (for
        // float, 5e-324 rounds to 0). The scalar result is then rounded to Scalar in the same way.
        const auto x = static_cast<double>(static_cast<Scalar>(values[i % values.size()]));
        const double mapped = direction == vantrel::ScaleDirection::Scale
                                  ? vantrel::apply_scaler_value(x, p)
                                  : vantrel::inverse_apply_scaler_value(x, p);
        ASSERT_TRUE(same_double(out[i], static_cast<Scalar>(mapped)))
            << "element " << i << " x " << x << " got " << out[i];
    }
    EXPECT_EQ(out[count], untouched);
    EXPECT_EQ(out[count + 1], untouched);
}

// Every layout, element type, direction and kind (an unknown one included) gives, element by
// element in C order, exactly what the scalar functions give.
TEST(StridedValues, EveryLayoutMatchesTheScalarFunctions) {
    // Kinds 0 to 5 plus the unknown 6, each with and without clip [-1.5, 2.0], in both directions
    // and for both element types.
    const ScalerKind kinds[] = {ScalerKind::None,         ScalerKind::Standard,
                                ScalerKind::ZeroStandard, ScalerKind::LogStandard,
                                ScalerKind::MinMax,       ScalerKind::Robust,
                                static_cast<ScalerKind>(6)};
    const ColumnStats stats = stats_with(2.5, 1.75, -3.0, 4.5, -2.0, 9.0, 8);
    for (const Layout& layout : kLayouts) {
        for (ScalerKind kind : kinds) {
            for (const bool clipped : {false, true}) {
                const ScalerParams p =
                    clipped ? make_params(kind, stats, -1.5, 2.0) : make_params(kind, stats);
                for (const auto direction :
                     {vantrel::ScaleDirection::Scale, vantrel::ScaleDirection::Unscale}) {
                    SCOPED_TRACE(
                        testing::Message()
                        << layout.name << ", kind " << static_cast<int>(kind)
                        << (clipped ? ", clipped" : "") << ", "
                        << (direction == vantrel::ScaleDirection::Scale ? "scale" : "unscale"));
                    // Both element types read the same probe values, so the float run also checks
                    // values narrowed on input.
                    check_strided<double>(layout, p, direction, kBoundaryProbe);
                    check_strided<float>(layout, p, direction, kBoundaryProbe);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Kind text forms

TEST(KindText, ToStringAndBack) {
    // The lower-case names; scaler_kind_from_string must accept each of them, so the two functions
    // round-trip.
    const std::pair<ScalerKind, const char*> names[] = {
        {ScalerKind::None, "none"},           {ScalerKind::Standard, "standard"},
        {ScalerKind::ZeroStandard, "zero_standard"}, {ScalerKind::LogStandard, "log_standard"},
        {ScalerKind::MinMax, "min_max"},      {ScalerKind::Robust, "robust"},
    };
    for (const auto& [kind, text] : names) {
        EXPECT_EQ(vantrel::scaler_kind_to_string(kind), text);
        EXPECT_EQ(vantrel::scaler_kind_from_string(text), kind);
    }
    // Values outside the named kinds print as "unknown", which scaler_kind_from_string in turn
    // rejects.
    EXPECT_EQ(vantrel::scaler_kind_to_string(static_cast<ScalerKind>(6)), "unknown");
}

TEST(KindText, ParsingFoldsCaseOnly) {
    // Accepted: any letter case, with or without the underscore (zero_standard, ZeroStandard,
    // logstandard). Rejected: empty text, other words, a hyphen, surrounding spaces and trailing
    // letters.
    const std::pair<const char*, std::optional<ScalerKind>> cases[] = {
        {"ZeroStandard", ScalerKind::ZeroStandard},
        {"zero_standard", ScalerKind::ZeroStandard},
        {"LOG_STANDARD", ScalerKind::LogStandard},
        {"logstandard", ScalerKind::LogStandard},
        {"MinMax", ScalerKind::MinMax},
        {"Robust", ScalerKind::Robust},
        {"NONE", ScalerKind::None},
        {"", std::nullopt},
        {"identity", std::nullopt},
        {"min-max", std::nullopt},
        {"standard ", std::nullopt},
        {" robust", std::nullopt},
        {"unknown", std::nullopt},
        {"standardx", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(vantrel::scaler_kind_from_string(text), want) << '"' << text << '"';
    }
}

// ---------------------------------------------------------------------------------------------
// JSON forms

TEST(ScalerJson, ColumnStatsObjectShape) {
    // Keys come out in alphabetical order, as nlohmann::json objects keep them by default.
    // Whole-valued doubles keep a .0, while the count is written as an unsigned integer.
    const json j = vantrel::column_stats_to_json(stats_with(2.5, 1, 2, 1.5, 1, 4, 4));
    EXPECT_EQ(j.dump(), R"({"iqr":1.5,"max":4.0,"mean":2.5,"median":2.0,"min":1.0,)"
                        R"("n_samples":4,"std":1.0})");
    EXPECT_TRUE(j.at("max").is_number_float());
    EXPECT_TRUE(j.at("n_samples").is_number_unsigned());
}

TEST(ScalerJson, ParamsClipMemberOnlyForPresentBounds) {
    const ScalerParams none = make_params(ScalerKind::Robust, {});
    EXPECT_FALSE(vantrel::scaler_params_to_json(none).contains("clip"));

    const json hi_only = vantrel::scaler_params_to_json(make_params(ScalerKind::None, {}, {}, 3.5));
    EXPECT_EQ(hi_only.at("clip"), json::parse(R"({"hi": 3.5})"));
    EXPECT_EQ(hi_only.at("kind"), "none");
    // "clip" sorts before "kind" and "stats", so it is the first key.
    EXPECT_EQ(hi_only.begin().key(), "clip");
}

TEST(ScalerJson, RoundTripEveryKindAndBoundCombination) {
    // Values that stress text round-tripping: 0.1 and 7/3 have no short exact decimal, 1e-300 and
    // ±1e308 lie near the range limits, and the count needs more than 32 bits.
    const ColumnStats stats =
        stats_with(0.1, 1e-300, -2.75, 3.0e7, -1e308, 1e308, 123456789012345ULL);
    for (ScalerKind kind : kAllKinds) {
        for (int bounds = 0; bounds < 4; ++bounds) {
            const ScalerParams p =
                make_params(kind, stats, (bounds & 1) ? std::optional(-0.3) : std::nullopt,
                            (bounds & 2) ? std::optional(7.0 / 3.0) : std::nullopt);
            // Through text too, as the manifest stores it.
            const json text_trip = json::parse(vantrel::scaler_params_to_json(p).dump());
            // Every kind with each of the four bound combinations must come back identical after
            // dump and parse.
            const ScalerParams back = vantrel::scaler_params_from_json(text_trip);
            EXPECT_EQ(back.kind, p.kind);
            expect_stats_identical(back.stats, p.stats);
            EXPECT_EQ(back.clip_lo, p.clip_lo);
            EXPECT_EQ(back.clip_hi, p.clip_hi);
        }
    }
}

TEST(ScalerJson, ReadingAcceptedForms) {
    // Integer-valued numbers, a float n_samples of 12.0 and an unknown extra key are all accepted.
    const std::string stats = R"({"mean": 1, "std": 2.5, "median": 0, "iqr": 1, "min": -3,
                                  "max": 4, "n_samples": 12.0, "extra": "ignored"})";
    const ScalerParams p = vantrel::scaler_params_from_json(
        json::parse(R"({"kind": "Standard", "stats": )" + stats +
                    R"(, "clip": {"lo": null, "hi": 2}})"));
    // Kind names are read in any case ("Standard", "minmax"), and a null bound counts the same as
    // an absent one.
    EXPECT_EQ(p.kind, ScalerKind::Standard);
    EXPECT_EQ(p.stats.mean, 1.0);
    EXPECT_EQ(p.stats.min, -3.0);
    EXPECT_EQ(p.stats.n_samples, 12u);
    EXPECT_FALSE(p.clip_lo.has_value());
    EXPECT_EQ(p.clip_hi, 2.0);

    // A clip member that is an array, null, an empty object or a string gives no bounds rather
    // than an error.
    for (const char* clip : {R"([1, 2])", "null", R"({})", R"("x")"}) {
        const ScalerParams q = vantrel::scaler_params_from_json(
            json::parse(R"({"kind": "minmax", "stats": )" + stats + R"(, "clip": )" + clip + "}"));
        EXPECT_FALSE(q.clip_lo.has_value()) << clip;
        EXPECT_FALSE(q.clip_hi.has_value()) << clip;
        EXPECT_EQ(q.kind, ScalerKind::MinMax);
    }
    EXPECT_EQ(vantrel::column_stats_from_json(json::parse(stats)).n_samples, 12u);
}

// Runs `f` and returns the text of the exception of type E it must throw.
template <class E, class F> std::string thrown_text(F f) {
    // Returns the message of an E. Any other std::exception, which includes the nlohmann::json
    // exceptions, is reported with a prefix so that the text checks fail visibly. No exception
    // gives "no exception".
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception type: ") + e.what();
    }
    return "no exception";
}

TEST(ScalerJson, ReadingErrors) {
    const std::string stats =
        R"({"mean": 1, "std": 2, "median": 0, "iqr": 1, "min": 0, "max": 4, "n_samples": 3})";
    // Each helper returns a callable that parses and reads the text, for thrown_text to invoke.
    auto params_of = [](const std::string& text) {
        return [text] { vantrel::scaler_params_from_json(json::parse(text)); };
    };
    auto stats_of = [](const std::string& text) {
        return [text] { vantrel::column_stats_from_json(json::parse(text)); };
    };
    using json_type = json::type_error;
    using json_range = json::out_of_range;

    // Unknown kind names throw std::invalid_argument with the name appended to the message.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  params_of(R"({"kind": "scaled", "stats": )" + stats + "}")),
              "Unknown scaler kind: scaled");
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  params_of(R"({"kind": "Min-Max", "stats": )" + stats + "}")),
              "Unknown scaler kind: Min-Max");
    // Type and key errors come from nlohmann::json: a non-string kind is a type_error, and a
    // missing key is an out_of_range that names the key in quotes.
    EXPECT_NE(thrown_text<json_type>(params_of(R"({"kind": 1, "stats": )" + stats + "}"))
                  .find("type must be string, but is number"),
              std::string::npos);
    EXPECT_NE(thrown_text<json_range>(params_of(R"({"kind": "standard"})")).find("'stats'"),
              std::string::npos);
    EXPECT_NE(thrown_text<json_range>(params_of(R"({"stats": )" + stats + "}")).find("'kind'"),
              std::string::npos);
    // A top-level array is not an object, which also raises a type_error.
    EXPECT_NE(thrown_text<json_type>(params_of("[1, 2]")).find("type_error"), std::string::npos);
    // A clip bound that is present with a non-number value is an error, unlike an unusable clip
    // member.
    EXPECT_NE(thrown_text<json_type>(params_of(R"({"kind": "none", "stats": )" + stats +
                                               R"(, "clip": {"lo": "low"}})"))
                  .find("type must be number"),
              std::string::npos);
    EXPECT_NE(thrown_text<json_type>(params_of(R"({"kind": "none", "stats": )" + stats +
                                               R"(, "clip": {"hi": true}})"))
                  .find("type must be number, but is boolean"),
              std::string::npos);

    // std, the first key missing after mean, is named rather than the later missing keys.
    EXPECT_NE(thrown_text<json_range>(stats_of(R"({"mean": 1, "median": 0})")).find("'std'"),
              std::string::npos);
    // The first missing key in reading order is the one named.
    EXPECT_NE(thrown_text<json_range>(stats_of(R"({"mean": 1, "std": 1, "min": 0})"))
                  .find("'median'"),
              std::string::npos);
    // A string where a number is expected is a type_error, even though the text holds a number.
    EXPECT_NE(thrown_text<json_type>(stats_of(
                  R"({"mean": "1", "std": 2, "median": 0, "iqr": 1, "min": 0, "max": 4,)"
                  R"( "n_samples": 3})"))
                  .find("type must be number, but is string"),
              std::string::npos);
    EXPECT_NE(thrown_text<json_type>(stats_of("3.5")).find("type_error"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// ScalerStore

TEST(ScalerStoreTest, RejectedTexts) {
    // Each text must make from_json return an empty optional rather than throw. The texts are not
    // an array, an array of a non-object, not JSON, empty, JSON followed by a comment, an unknown
    // kind, a missing or numeric column, and params without stats.
    const char* texts[] = {
        "{}",
        "[1]",
        "not json",
        "",
        "[] // trailing comment",
        R"([{"column": "a", "params": {"kind": "bogus", "stats": {}}}])",
        R"([{"params": {"kind": "none", "stats": {"mean":0,"std":1,"median":0,"iqr":1,)"
        R"("min":0,"max":0,"n_samples":0}}}])",
        R"([{"column": 5, "params": {"kind": "none", "stats": {"mean":0,"std":1,"median":0,)"
        R"("iqr":1,"min":0,"max":0,"n_samples":0}}}])",
        R"([{"column": "a", "params": {"kind": "none"}}])",
    };
    for (const char* text : texts) {
        EXPECT_FALSE(vantrel::ScalerStore::from_json(text).has_value()) << text;
    }
}

TEST(ScalerStoreTest, EmptyStore) {
    // An empty store writes an empty JSON array, and reading one back gives no scalers.
    EXPECT_EQ(vantrel::ScalerStore{}.to_json(), "[]");
    const auto parsed = vantrel::ScalerStore::from_json("[]");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->scalers.empty());
}

TEST(ScalerStoreTest, TextFormAndRoundTrip) {
    vantrel::ScalerStore store;
    store.scalers["close"] =
        make_params(ScalerKind::MinMax, stats_with(2.5, 1, 2, 1.5, 1, 4, 4), {}, 1.0);
    // Indented by two spaces, each entry is an object with column and params, and keys within
    // params appear in alphabetical order.
    EXPECT_EQ(store.to_json(), R"([
  {
    "column": "close",
    "params": {
      "clip": {
        "hi": 1.0
      },
      "kind": "min_max",
      "stats": {
        "iqr": 1.5,
        "max": 4.0,
        "mean": 2.5,
        "median": 2.0,
        "min": 1.0,
        "n_samples": 4,
        "std": 1.0
      }
    }
  }
])");

    store.scalers["volume"] =
        make_params(ScalerKind::LogStandard, stats_with(9, 3, 8, 2, 1, 20, 7), -4.0, 4.0);
    store.scalers["open"] = make_params(ScalerKind::None, {});
    // Three columns of different kinds and bound combinations survive a text round trip; only
    // membership and contents are compared, not entry order.
    const auto back = vantrel::ScalerStore::from_json(store.to_json());
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->scalers.size(), 3u);
    for (const auto& [column, params] : store.scalers) {
        SCOPED_TRACE(column);
        const ScalerParams& got = back->scalers.at(column);
        EXPECT_EQ(got.kind, params.kind);
        expect_stats_identical(got.stats, params.stats);
        EXPECT_EQ(got.clip_lo, params.clip_lo);
        EXPECT_EQ(got.clip_hi, params.clip_hi);
    }
}

TEST(ScalerStoreTest, FirstDuplicateWins) {
    const std::string stats =
        R"({"mean":0,"std":1,"median":0,"iqr":1,"min":0,"max":0,"n_samples":0})";
    // Column a appears twice: the first entry (robust) is kept, and the later standard one is
    // dropped without failing the parse.
    const auto store = vantrel::ScalerStore::from_json(
        R"([{"column": "a", "params": {"kind": "robust", "stats": )" + stats + R"(}},
            {"column": "b", "params": {"kind": "none", "stats": )" + stats + R"(}},
            {"column": "a", "params": {"kind": "standard", "stats": )" + stats + R"(}}])");
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->scalers.size(), 2u);
    EXPECT_EQ(store->scalers.at("a").kind, ScalerKind::Robust);
    EXPECT_EQ(store->scalers.at("b").kind, ScalerKind::None);
}

} // namespace
