#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

} // namespace vantrel
