#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/scaling.hpp"

namespace vantrel {

/// Statistics of one processed ticker.
struct TickerStats {
    std::string ticker;
    std::uint64_t input_rows = 0;
    std::uint64_t processed_rows = 0;
    std::uint64_t windows_created = 0;
    bool was_sorted = false;
    ScalerKind scaler_kind = ScalerKind::None;
    std::vector<FeatureScalerParams> feature_scalers;
};

/// One ticker file found by discovery.
struct WorkItem {
    std::string ticker;
    std::filesystem::path csv_path;
    std::filesystem::path output_dir;
};

} // namespace vantrel
