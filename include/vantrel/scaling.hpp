#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/config.hpp"

namespace vantrel {

/// Statistics of the finite values of one column.
struct ColumnStats {
    double mean = 0.0;
    double std = 1.0;
    double median = 0.0;
    double iqr = 1.0;
    double min = 0.0;
    double max = 0.0;
    std::uint64_t n_samples = 0;
};

/// Everything needed to scale and unscale values of one fitted column.
struct ScalerParams {
    ScalerKind kind = ScalerKind::None;
    ColumnStats stats;
    std::optional<double> clip_lo;
    std::optional<double> clip_hi;
};

/// The scaler parameters fitted for one named value column.
struct FeatureScalerParams {
    std::string feature;
    ScalerParams params;
};

/// Statistics of the finite values: population std, linear-interpolation quantiles, spread guards.
ColumnStats compute_column_stats(const std::vector<double>& values);

/// compute_column_stats of each column; the passes of several columns run side by side.
std::vector<ColumnStats>
compute_columns_stats(const std::vector<const std::vector<double>*>& columns);

/// A spread usable as a divisor: the spread itself, or 1.0 when its magnitude is below 1e-12.
inline double guarded_spread(double spread) { return std::fabs(spread) < 1e-12 ? 1.0 : spread; }

/// A scaler of one kind, fitted on one column and mapping its values to scaled values and back.
class Scaler {
public:
    /// Destroys the scaler.
    virtual ~Scaler() = default;
    /// Replaces the statistics with those of `values`; kind and clip range stay.
    virtual void fit(const std::vector<double>& values) = 0;
    /// Scales every element in place as apply_scaler_value does with params().
    virtual void transform(std::vector<double>& values) const = 0;
    /// The kind, the statistics and the clip range as a plain record.
    virtual ScalerParams params() const = 0;
    /// Maps every finite element back to the raw scale in place; clipping is not undone.
    virtual void inverse_transform(std::vector<double>& values) const = 0;
    /// Fits on `values`, then transforms them in place.
    virtual void fit_transform(std::vector<double>& values);
};

/// Creates an unfitted scaler of `kind`; throws std::invalid_argument for an unknown kind.
std::unique_ptr<Scaler> make_scaler(ScalerKind kind,
                                    std::optional<std::pair<double, double>> clip = std::nullopt);

/// The parameters of a scaler of `kind` fitted on each column, equal to fitting make_scaler(kind)
/// on each; throws std::invalid_argument for an unknown kind.
std::vector<ScalerParams> fit_scaler_params(ScalerKind kind,
                                            const std::vector<std::vector<double>>& columns);

/// The parameters of each column fitted with its own kind, `kinds[i]` for `columns[i]`: the
/// columns of one kind are fitted together by fit_scaler_params, so each column's parameters
/// are those that kind alone gives it. The columns are taken (and consumed) to group them
/// without copies.
std::vector<ScalerParams> fit_scaler_params(const std::vector<ScalerKind>& kinds,
                                            std::vector<std::vector<double>> columns);

/// Calls `f` with std::integral_constant<ScalerKind, K> for the enumerator K equal to `kind`, so
/// that the kind is a compile-time constant inside `f`; returns `unknown` for any other value.
template <class R, class F> R visit_scaler_kind(ScalerKind kind, R unknown, F&& f) {
    switch (kind) {
    case ScalerKind::None:
        return f(std::integral_constant<ScalerKind, ScalerKind::None>{});
    case ScalerKind::Standard:
        return f(std::integral_constant<ScalerKind, ScalerKind::Standard>{});
    case ScalerKind::ZeroStandard:
        return f(std::integral_constant<ScalerKind, ScalerKind::ZeroStandard>{});
    case ScalerKind::LogStandard:
        return f(std::integral_constant<ScalerKind, ScalerKind::LogStandard>{});
    case ScalerKind::MinMax:
        return f(std::integral_constant<ScalerKind, ScalerKind::MinMax>{});
    case ScalerKind::Robust:
        return f(std::integral_constant<ScalerKind, ScalerKind::Robust>{});
    }
    return unknown;
}

/// The scaling formulas over per-column constants worked out once by prepare_scaler; the scalar
/// functions and the Scaler classes all scale and unscale through its members.
struct PreparedScaler {
    ScalerKind kind = ScalerKind::None;
    double offset = 0.0;
    double divisor = 1.0;
    double clip_lo = -std::numeric_limits<double>::infinity();
    double clip_hi = std::numeric_limits<double>::infinity();

    /// The scaled value of `value` for a column of kind K (`kind` is not read): non-finite values
    /// pass unchanged; for LogStandard a value at or below -1 has no logarithm and is missing
    /// (NaN, unclipped), as its fit leaves it out.
    template <ScalerKind K> double apply_as(double value) const {
        if (!std::isfinite(value)) {
            return value;
        }
        double scaled;
        if constexpr (K == ScalerKind::None) {
            scaled = value;
        } else if constexpr (K == ScalerKind::ZeroStandard) {
            scaled = value / divisor;
        } else if constexpr (K == ScalerKind::LogStandard) {
            if (value <= -1.0) {
                return std::numeric_limits<double>::quiet_NaN();
            }
            scaled = (std::log1p(value) - offset) / divisor;
        } else {
            static_assert(K == ScalerKind::Standard || K == ScalerKind::MinMax ||
                          K == ScalerKind::Robust);
            scaled = (value - offset) / divisor;
        }
        // Absent bounds are infinite, which no comparison below can trigger. The bounds apply one
        // after the other, so an inverted range (clip_lo > clip_hi) gives clip_hi.
        if (scaled < clip_lo) {
            scaled = clip_lo;
        }
        if (scaled > clip_hi) {
            scaled = clip_hi;
        }
        return scaled;
    }

    /// The raw value of a scaled `value` for a column of kind K (`kind` is not read): non-finite
    /// values pass unchanged and clip bounds are ignored.
    template <ScalerKind K> double inverse_as(double value) const {
        if (!std::isfinite(value)) {
            return value;
        }
        if constexpr (K == ScalerKind::None) {
            return value;
        } else if constexpr (K == ScalerKind::ZeroStandard) {
            return value * divisor;
        } else if constexpr (K == ScalerKind::LogStandard) {
            return std::expm1(value * divisor + offset);
        } else {
            static_assert(K == ScalerKind::Standard || K == ScalerKind::MinMax ||
                          K == ScalerKind::Robust);
            return value * divisor + offset;
        }
    }

    /// apply_as for the held kind; an unknown kind passes every value unchanged.
    double apply(double value) const {
        return visit_scaler_kind(kind, value,
                                 [&](auto k) { return apply_as<decltype(k)::value>(value); });
    }

    /// inverse_as for the held kind; an unknown kind passes every value unchanged.
    double inverse(double value) const {
        return visit_scaler_kind(kind, value,
                                 [&](auto k) { return inverse_as<decltype(k)::value>(value); });
    }
};

/// The constants of `params` for a column of kind K (`params.kind` is not read): the centre and
/// the guarded spread its formulas use, and the bounds.
template <ScalerKind K> PreparedScaler prepare_scaler_as(const ScalerParams& params) {
    PreparedScaler p;
    p.kind = K;
    const ColumnStats& s = params.stats;
    if constexpr (K == ScalerKind::Standard || K == ScalerKind::LogStandard) {
        p.offset = s.mean;
        p.divisor = guarded_spread(s.std);
    } else if constexpr (K == ScalerKind::ZeroStandard) {
        p.divisor = guarded_spread(s.std);
    } else if constexpr (K == ScalerKind::MinMax) {
        p.offset = s.min;
        p.divisor = guarded_spread(s.max - s.min);
    } else if constexpr (K == ScalerKind::Robust) {
        p.offset = s.median;
        p.divisor = guarded_spread(s.iqr);
    }
    if (params.clip_lo) {
        p.clip_lo = *params.clip_lo;
    }
    if (params.clip_hi) {
        p.clip_hi = *params.clip_hi;
    }
    return p;
}

/// Works out the centre, guarded divisor and bounds of `params` once.
inline PreparedScaler prepare_scaler(const ScalerParams& params) {
    // An unknown kind keeps the identity constants; apply and inverse pass its values unchanged.
    PreparedScaler unknown = prepare_scaler_as<ScalerKind::None>(params);
    unknown.kind = params.kind;
    return visit_scaler_kind(params.kind, unknown,
                             [&](auto k) { return prepare_scaler_as<decltype(k)::value>(params); });
}

/// Scales one value from stored parameters; non-finite values and unknown kinds pass unchanged.
inline double apply_scaler_value(double value, const ScalerParams& params) {
    return visit_scaler_kind(params.kind, value, [&](auto k) {
        constexpr ScalerKind K = decltype(k)::value;
        return prepare_scaler_as<K>(params).template apply_as<K>(value);
    });
}

/// Maps one scaled value back to raw units; clip bounds are ignored.
inline double inverse_apply_scaler_value(double value, const ScalerParams& params) {
    return visit_scaler_kind(params.kind, value, [&](auto k) {
        constexpr ScalerKind K = decltype(k)::value;
        return prepare_scaler_as<K>(params).template inverse_as<K>(value);
    });
}

/// An immutable fitted scaler handed to users: one ScalerParams and the two scalar mappings.
class FittedScaler {
public:
    /// Holds the default parameters (identity scaling).
    FittedScaler() = default;
    /// Holds a copy of `params`.
    FittedScaler(ScalerParams params) : params_(std::move(params)) {}
    /// apply_scaler_value of `value` with the held parameters.
    double transform(double value) const { return apply_scaler_value(value, params_); }
    /// inverse_apply_scaler_value of `value` with the held parameters.
    double inverse_transform(double value) const {
        return inverse_apply_scaler_value(value, params_);
    }
    /// The held parameters.
    const ScalerParams& params() const { return params_; }

private:
    ScalerParams params_;
};

/// Maps a scaled value back to raw units with `scaler`.
double inverse_transform_value(const FittedScaler& scaler, double value);

/// Which way map_strided_values maps: raw values to scaled ones, or scaled values back to raw.
enum class ScaleDirection { Scale, Unscale };

/// Writes every element of an array of `shape` with byte `strides` at `src` (elements of the
/// type `dst` points to, not necessarily aligned) to `dst`, contiguously in C order, scaled or
/// unscaled with `params`: each value as apply_scaler_value or inverse_apply_scaler_value gives
/// it, computed in double and rounded once. An empty shape is one element.
void map_strided_values(const ScalerParams& params, ScaleDirection direction, const void* src,
                        std::span<const std::ptrdiff_t> shape,
                        std::span<const std::ptrdiff_t> strides, float* dst);
/// The same for double elements.
void map_strided_values(const ScalerParams& params, ScaleDirection direction, const void* src,
                        std::span<const std::ptrdiff_t> shape,
                        std::span<const std::ptrdiff_t> strides, double* dst);

} // namespace vantrel
