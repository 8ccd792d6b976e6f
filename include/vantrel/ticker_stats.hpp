#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/scaling.hpp"

namespace vantrel {

/// Statistics of one processed ticker: its row and window counts and its fitted scalers.
struct TickerStats {
    std::string ticker;
    std::uint64_t input_rows = 0;
    std::uint64_t processed_rows = 0;
    std::uint64_t windows_created = 0;
    bool was_sorted = false;
    ScalerKind scaler_kind = ScalerKind::None;
    std::vector<FeatureScalerParams> feature_scalers;
    /// Rows whose timestamp equals the previous row's, in time order.
    std::uint64_t duplicate_timestamps = 0;
};

} // namespace vantrel
