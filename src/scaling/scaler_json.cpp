/*
 * Converts scaler kinds and scaler parameters to and from JSON. Kinds are written as lowercase
 * names; parsing ignores case and also accepts the spellings without underscores. double_to_json
 * writes a non-finite double as the string "NaN", "Infinity" or "-Infinity", and json_to_double
 * reads those strings back. Integer fields go through json_to_integer, which throws JsonFieldError
 * naming the field for booleans, fractions and out-of-range values. scaler_params_from_json
 * combines the kind parser, column_stats_from_json and an optional clip object, and throws on a
 * missing key or an unknown kind.
 */
#include "vantrel/scaler_json.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantrel {

using nlohmann::json;

// Every enumerator has a case, so "unknown" is reached only for a value outside the enumerators,
// such as one cast from an integer.
std::string scaler_kind_to_string(ScalerKind kind) {
    switch (kind) {
    case ScalerKind::None:
        return "none";
    case ScalerKind::Standard:
        return "standard";
    case ScalerKind::ZeroStandard:
        return "zero_standard";
    case ScalerKind::LogStandard:
        return "log_standard";
    case ScalerKind::MinMax:
        return "min_max";
    case ScalerKind::Robust:
        return "robust";
    }
    return "unknown";
}

// Matching ignores case: "MinMax" lowers to "minmax" and gives MinMax. Any other text, the empty
// string included, gives nullopt.
std::optional<ScalerKind> scaler_kind_from_string(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // tolower requires an unsigned char value. Casting first keeps bytes above 0x7F from
        // becoming negative arguments.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "none") {
        return ScalerKind::None;
    }
    if (lower == "standard") {
        return ScalerKind::Standard;
    }
    if (lower == "zero_standard" || lower == "zerostandard") {
        return ScalerKind::ZeroStandard;
    }
    if (lower == "log_standard" || lower == "logstandard") {
        return ScalerKind::LogStandard;
    }
    if (lower == "min_max" || lower == "minmax") {
        return ScalerKind::MinMax;
    }
    if (lower == "robust") {
        return ScalerKind::Robust;
    }
    return std::nullopt;
}

namespace {

// An integral JSON number within the range of T, else JsonFieldError naming the field. Numbers
// are taken from the representation the parser chose (unsigned, signed or floating), so no value
// is ever converted outside its range; 16.0 reads as 16, 16.5 is refused. A boolean is refused
// (the JSON library would read it as 0 or 1). Anything else goes to the library's own
// conversion, keeping its type errors.
template <typename T> T json_to_integer(const json& value, std::string_view field) {
    using limits = std::numeric_limits<T>;
    // Strings, null, arrays and objects are passed to get<T>, which throws the library's type
    // error for them.
    if (!value.is_number() && !value.is_boolean()) {
        return value.get<T>();
    }
    bool fits = false;
    T result{};
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // The comparison is done in uint64 before narrowing. For int32, 3000000000 fails here, so
        // it never wraps silently in the cast below.
        fits = u <= static_cast<std::uint64_t>(limits::max());
        result = static_cast<T>(u);
    } else if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        // For an unsigned T a negative value never fits. For a signed T, both bounds are widened
        // to int64 and compared there.
        fits = limits::is_signed ? i >= static_cast<std::int64_t>(limits::min()) &&
                                       i <= static_cast<std::int64_t>(limits::max())
                                 : i >= 0;
        result = static_cast<T>(i);
    } else if (value.is_number_float()) {
        const auto d = value.get<double>();
        // limits::max() + 1 is a power of two, exact as a double, unlike limits::max() itself.
        const double above = std::ldexp(1.0, limits::digits);
        const double lowest = static_cast<double>(limits::min());
        // NaN and the infinities fail isfinite, and 16.5 fails the trunc test. For int32, lowest
        // is -2147483648 and above is 2^31 = 2147483648, so 2147483647.0 fits and 2147483648.0
        // does not.
        fits = std::isfinite(d) && d == std::trunc(d) && d >= lowest && d < above;
        if (fits) {
            // The cast happens only once fits holds, because converting an out-of-range double to
            // an integer is undefined.
            result = static_cast<T>(d);
        }
    }
    if (!fits) {
        // An example message: field 'n_samples' must be an integer in [0, 18446744073709551615],
        // got -1.
        throw JsonFieldError("field '" + std::string(field) + "' must be an integer in [" +
                             std::to_string(limits::min()) + ", " +
                             std::to_string(limits::max()) + "], got " + value.dump());
    }
    return result;
}

} // namespace

std::uint64_t json_to_uint64(const json& value, std::string_view field) {
    return json_to_integer<std::uint64_t>(value, field);
}

std::int64_t json_to_int64(const json& value, std::string_view field) {
    return json_to_integer<std::int64_t>(value, field);
}

std::int32_t json_to_int32(const json& value, std::string_view field) {
    return json_to_integer<std::int32_t>(value, field);
}

// Plain JSON has no literal for NaN or infinity, and the library would dump such a number as null.
// These three marker strings keep the value, and json_to_double reverses them.
json double_to_json(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    return value;
}

// Only the three exact marker strings are decoded. Any other string reaches get<double>, which
// throws the library's type error.
double json_to_double(const json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "NaN") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (text == "Infinity") {
            return std::numeric_limits<double>::infinity();
        }
        if (text == "-Infinity") {
            return -std::numeric_limits<double>::infinity();
        }
    }
    // The JSON library would read a boolean as 0 or 1: no writer of a statistic writes one.
    if (value.is_boolean()) {
        // Id 302 is the library's type-mismatch error, the same one get<double> raises for other
        // non-numbers.
        throw json::type_error::create(302, "type must be number, but is boolean", &value);
    }
    return value.get<double>();
}

// Every statistic except n_samples passes through double_to_json, so a NaN std is written as
// "NaN". n_samples is written as a plain unsigned number.
json column_stats_to_json(const ColumnStats& stats) {
    json j = json::object();
    j["iqr"] = double_to_json(stats.iqr);
    j["max"] = double_to_json(stats.max);
    j["mean"] = double_to_json(stats.mean);
    j["median"] = double_to_json(stats.median);
    j["min"] = double_to_json(stats.min);
    j["n_samples"] = stats.n_samples;
    j["std"] = double_to_json(stats.std);
    return j;
}

ColumnStats column_stats_from_json(const json& value) {
    // at() on a non-object throws the library's type error; a missing key its out-of-range error.
    ColumnStats stats;
    stats.mean = json_to_double(value.at("mean"));
    stats.std = json_to_double(value.at("std"));
    stats.median = json_to_double(value.at("median"));
    stats.iqr = json_to_double(value.at("iqr"));
    stats.min = json_to_double(value.at("min"));
    stats.max = json_to_double(value.at("max"));
    // Unlike the doubles, n_samples must be integral and within the uint64 range. 12.0 reads as
    // 12, while 12.5, -1 or true throw JsonFieldError.
    stats.n_samples = json_to_uint64(value.at("n_samples"), "n_samples");
    return stats;
}

// The clip object is written only when at least one bound is set, and it holds only the bounds
// that are set. The reader treats a missing clip, a missing bound and a null bound alike as
// absent.
json scaler_params_to_json(const ScalerParams& params) {
    json j = json::object();
    if (params.clip_lo || params.clip_hi) {
        json clip = json::object();
        if (params.clip_lo) {
            clip["lo"] = double_to_json(*params.clip_lo);
        }
        if (params.clip_hi) {
            clip["hi"] = double_to_json(*params.clip_hi);
        }
        j["clip"] = std::move(clip);
    }
    j["kind"] = scaler_kind_to_string(params.kind);
    j["stats"] = column_stats_to_json(params.stats);
    return j;
}

ScalerParams scaler_params_from_json(const json& value) {
    ScalerParams params;
    // A missing "kind" throws the library's out-of-range error from at(), and a non-string kind
    // throws its type error.
    const auto kind_text = value.at("kind").get<std::string>();
    const auto kind = scaler_kind_from_string(kind_text);
    if (!kind) {
        // This throws std::invalid_argument rather than a JSON exception. ScalerStore::from_json
        // catches it alongside the JSON exceptions.
        throw std::invalid_argument("Unknown scaler kind: " + kind_text);
    }
    params.kind = *kind;
    params.stats = column_stats_from_json(value.at("stats"));
    const auto clip = value.find("clip");
    // A clip value that is present but not an object is skipped without an error.
    if (clip != value.end() && clip->is_object()) {
        const auto lo = clip->find("lo");
        if (lo != clip->end() && !lo->is_null()) {
            params.clip_lo = json_to_double(*lo);
        }
        const auto hi = clip->find("hi");
        if (hi != clip->end() && !hi->is_null()) {
            params.clip_hi = json_to_double(*hi);
        }
    }
    return params;
}

} // namespace vantrel
