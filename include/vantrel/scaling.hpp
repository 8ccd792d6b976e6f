#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
    /// Scales every finite element in place and clips it to the range given at creation.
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

/// Scales one value from stored parameters; non-finite values and unknown kinds pass unchanged.
inline double apply_scaler_value(double value, const ScalerParams& params) {
    if (!std::isfinite(value)) {
        return value;
    }
    const ColumnStats& s = params.stats;
    double scaled;
    switch (params.kind) {
    case ScalerKind::None:
        scaled = value;
        break;
    case ScalerKind::Standard:
        scaled = (value - s.mean) / guarded_spread(s.std);
        break;
    case ScalerKind::ZeroStandard:
        scaled = value / guarded_spread(s.std);
        break;
    case ScalerKind::LogStandard:
        if (value <= -1.0) {
            return value;
        }
        scaled = (std::log1p(value) - s.mean) / guarded_spread(s.std);
        break;
    case ScalerKind::MinMax:
        scaled = (value - s.min) / guarded_spread(s.max - s.min);
        break;
    case ScalerKind::Robust:
        scaled = (value - s.median) / guarded_spread(s.iqr);
        break;
    default:
        return value;
    }
    if (params.clip_lo && scaled < *params.clip_lo) {
        scaled = *params.clip_lo;
    }
    if (params.clip_hi && scaled > *params.clip_hi) {
        scaled = *params.clip_hi;
    }
    return scaled;
}

/// Maps one scaled value back to raw units; clip bounds are ignored.
inline double inverse_apply_scaler_value(double value, const ScalerParams& params) {
    if (!std::isfinite(value)) {
        return value;
    }
    const ColumnStats& s = params.stats;
    switch (params.kind) {
    case ScalerKind::None:
        return value;
    case ScalerKind::Standard:
        return value * guarded_spread(s.std) + s.mean;
    case ScalerKind::ZeroStandard:
        return value * guarded_spread(s.std);
    case ScalerKind::LogStandard:
        return std::expm1(value * guarded_spread(s.std) + s.mean);
    case ScalerKind::MinMax:
        return value * guarded_spread(s.max - s.min) + s.min;
    case ScalerKind::Robust:
        return value * guarded_spread(s.iqr) + s.median;
    default:
        return value;
    }
}

/// Per-column constants of apply_scaler_value worked out once, for scaling many values of a column.
/// `apply` gives results bit-identical to apply_scaler_value with the same parameters.
struct PreparedScaler {
    ScalerKind kind = ScalerKind::None;
    double offset = 0.0;
    double divisor = 1.0;
    double clip_lo = -std::numeric_limits<double>::infinity();
    double clip_hi = std::numeric_limits<double>::infinity();

    /// The scaled value of `value`, as apply_scaler_value computes it.
    double apply(double value) const {
        if (!std::isfinite(value)) {
            return value;
        }
        double scaled;
        switch (kind) {
        case ScalerKind::None:
            scaled = value;
            break;
        case ScalerKind::Standard:
        case ScalerKind::MinMax:
        case ScalerKind::Robust:
            scaled = (value - offset) / divisor;
            break;
        case ScalerKind::ZeroStandard:
            scaled = value / divisor;
            break;
        case ScalerKind::LogStandard:
            if (value <= -1.0) {
                return value;
            }
            scaled = (std::log1p(value) - offset) / divisor;
            break;
        default:
            return value;
        }
        // Absent bounds are infinite, which no comparison below can trigger.
        if (scaled < clip_lo) {
            scaled = clip_lo;
        }
        if (scaled > clip_hi) {
            scaled = clip_hi;
        }
        return scaled;
    }
};

/// Works out the centre, guarded divisor and bounds of `params` once.
PreparedScaler prepare_scaler(const ScalerParams& params);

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

/// Text form of a kind: "none", "standard", "zero_standard", "log_standard", "min_max", "robust".
std::string scaler_kind_to_string(ScalerKind kind);

/// Parses a kind text case-insensitively (with or without the underscore); absent if unknown.
std::optional<ScalerKind> scaler_kind_from_string(std::string_view text);

/// The JSON object of `stats`.
nlohmann::json column_stats_to_json(const ColumnStats& stats);

/// Reads the JSON object of a ColumnStats; throws the JSON library's exceptions on error.
ColumnStats column_stats_from_json(const nlohmann::json& value);

/// The JSON object of `params`; "clip" only when a bound is present.
nlohmann::json scaler_params_to_json(const ScalerParams& params);

/// Reads the JSON object of a ScalerParams; throws JSON exceptions or std::invalid_argument.
ScalerParams scaler_params_from_json(const nlohmann::json& value);

/// A stand-alone collection of scaler parameters by column name, with its own JSON text.
class ScalerStore {
public:
    /// Parameters by column name.
    std::unordered_map<std::string, ScalerParams> scalers;

    /// The store as a pretty-printed JSON array of {"column", "params"} objects.
    std::string to_json() const;
    /// Parses the text of to_json; absent on any JSON or kind error. The first of duplicates wins.
    static std::optional<ScalerStore> from_json(const std::string& text);
};

} // namespace vantrel
