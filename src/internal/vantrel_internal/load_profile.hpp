#pragma once

#include <cstdint>
#include <optional>

#include "vantrel/dataset.hpp"
#include "vantrel/run_control.hpp"

namespace vantrel {

/// Wall-clock seconds spent in the phases of one load, for the loading benchmark.
struct LoadProfile {
    double select_seconds = 0.0;
    double csv_seconds = 0.0;
    double check_seconds = 0.0;
    double scale_seconds = 0.0;
    double fill_seconds = 0.0;
};

/// get_dataset that also records the time of each phase into `profile` when it is not null
/// (defined in src/loading/dataset.cpp).
Result<Dataset> get_dataset_profiled(const ManifestContent& manifest, double percentage,
                                     unsigned thread_count, std::optional<std::uint64_t> seed,
                                     LoadProfile* profile,
                                     std::optional<TimeRange> time_range = std::nullopt,
                                     const RunControl& control = {},
                                     WindowOrder order = WindowOrder::Drawn);

} // namespace vantrel
