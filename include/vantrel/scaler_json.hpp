#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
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

/// A JSON number that does not fit the integer field it stands in (8.5, 1e30, -1 for an unsigned
/// count); what() names the field, the accepted range and the value found.
class JsonFieldError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Reads an unsigned 64-bit integer field: an integral JSON number in range (16.0 reads as 16),
/// else JsonFieldError naming `field`, also for a boolean. A value of any other type gets the
/// JSON library's own type error.
std::uint64_t json_to_uint64(const nlohmann::json& value, std::string_view field);

/// Reads a signed 64-bit integer field, as json_to_uint64 does.
std::int64_t json_to_int64(const nlohmann::json& value, std::string_view field);

/// Reads a signed 32-bit integer field, as json_to_uint64 does.
std::int32_t json_to_int32(const nlohmann::json& value, std::string_view field);

/// A floating-point value as JSON: a number when finite; otherwise the string "NaN",
/// "Infinity" or "-Infinity", since JSON numbers cannot hold them.
nlohmann::json double_to_json(double value);

/// Reads a floating-point field: any JSON number, or one of the strings "NaN", "Infinity" and
/// "-Infinity"; anything else (a boolean too) gets the JSON library's type error.
double json_to_double(const nlohmann::json& value);

/// The JSON object of `stats`; non-finite statistics as double_to_json writes them.
nlohmann::json column_stats_to_json(const ColumnStats& stats);

/// Reads the JSON object of a ColumnStats; throws the JSON library's exceptions on error, and
/// JsonFieldError for an "n_samples" that is not an integer in range.
ColumnStats column_stats_from_json(const nlohmann::json& value);

/// The JSON object of `params`; "clip" only when a bound is present.
nlohmann::json scaler_params_to_json(const ScalerParams& params);

/// Reads the JSON object of a ScalerParams; throws JSON exceptions or std::invalid_argument.
ScalerParams scaler_params_from_json(const nlohmann::json& value);

} // namespace vantrel
