#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantrel/config.hpp"
#include "vantrel/scaling.hpp"

namespace vantrel {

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

} // namespace vantrel
