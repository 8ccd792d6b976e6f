/*
 * Derives the offset and divisor each scaler kind applies, and serializes scaler parameters and a
 * ScalerStore of per-column parameters as JSON. prepare_scaler chooses, per kind, the statistic
 * that centres values and the spread that divides them, passing the spread through guarded_spread.
 * The JSON helpers here use the library's own number conversion for every statistic and clip
 * bound. ScalerStore::to_json writes an array of column/params entries, and ScalerStore::from_json
 * reads one back, turning a JSON exception or an unknown kind into nullopt.
 */
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vantrel/scaling.hpp"

namespace vantrel {

using nlohmann::json;

// Standard and LogStandard centre on the mean and divide by std. ZeroStandard keeps the default
// offset and divides by std. MinMax centres on min and divides by max − min, so min 2 and max 10
// give offset 2 and divisor guarded_spread(8). Robust centres on the median and divides by iqr.
// None keeps the PreparedScaler defaults, as does any value outside the enumerators.
PreparedScaler prepare_scaler(const ScalerParams& params) {
    PreparedScaler p;
    p.kind = params.kind;
    const ColumnStats& s = params.stats;
    switch (params.kind) {
    case ScalerKind::Standard:
    // LogStandard shares Standard's offset and divisor. Its stats are those its fit computes,
    // which describe log1p of the values.
    case ScalerKind::LogStandard:
        p.offset = s.mean;
        p.divisor = guarded_spread(s.std);
        break;
    case ScalerKind::ZeroStandard:
        p.divisor = guarded_spread(s.std);
        break;
    case ScalerKind::MinMax:
        p.offset = s.min;
        p.divisor = guarded_spread(s.max - s.min);
        break;
    case ScalerKind::Robust:
        p.offset = s.median;
        p.divisor = guarded_spread(s.iqr);
        break;
    default:
        break;
    }
    // Each bound is copied only if set. Parameters holding only an upper bound therefore yield a
    // PreparedScaler with only clip_hi set.
    if (params.clip_lo) {
        p.clip_lo = *params.clip_lo;
    }
    if (params.clip_hi) {
        p.clip_hi = *params.clip_hi;
    }
    return p;
}

// This forwards to the FittedScaler's own single-value inverse.
double inverse_transform_value(const FittedScaler& scaler, double value) {
    return scaler.inverse_transform(value);
}

// Gives the name stored in the JSON "kind" field. scaler_kind_from_string accepts each of these
// names back.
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

// The text is lowercased first, so "ROBUST" and "Robust" both match. nullopt tells
// scaler_params_from_json that the name is unknown.
std::optional<ScalerKind> scaler_kind_from_string(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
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

// Each statistic is stored as a JSON number under its own key, including n_samples.
json column_stats_to_json(const ColumnStats& stats) {
    json j = json::object();
    j["iqr"] = stats.iqr;
    j["max"] = stats.max;
    j["mean"] = stats.mean;
    j["median"] = stats.median;
    j["min"] = stats.min;
    j["n_samples"] = stats.n_samples;
    j["std"] = stats.std;
    return j;
}

ColumnStats column_stats_from_json(const json& value) {
    // at() on a non-object throws the library's type error; a missing key its out-of-range error.
    ColumnStats stats;
    stats.mean = value.at("mean").get<double>();
    stats.std = value.at("std").get<double>();
    stats.median = value.at("median").get<double>();
    stats.iqr = value.at("iqr").get<double>();
    stats.min = value.at("min").get<double>();
    stats.max = value.at("max").get<double>();
    stats.n_samples = value.at("n_samples").get<std::uint64_t>();
    return stats;
}

// The clip object is written only if a bound is set, and it holds only the bounds that are set.
json scaler_params_to_json(const ScalerParams& params) {
    json j = json::object();
    if (params.clip_lo || params.clip_hi) {
        json clip = json::object();
        if (params.clip_lo) {
            clip["lo"] = *params.clip_lo;
        }
        if (params.clip_hi) {
            clip["hi"] = *params.clip_hi;
        }
        j["clip"] = std::move(clip);
    }
    j["kind"] = scaler_kind_to_string(params.kind);
    j["stats"] = column_stats_to_json(params.stats);
    return j;
}

ScalerParams scaler_params_from_json(const json& value) {
    ScalerParams params;
    // A missing or non-string kind throws a JSON exception. ScalerStore::from_json turns that into
    // nullopt.
    const auto kind_text = value.at("kind").get<std::string>();
    const auto kind = scaler_kind_from_string(kind_text);
    if (!kind) {
        throw std::invalid_argument("Unknown scaler kind: " + kind_text);
    }
    params.kind = *kind;
    params.stats = column_stats_from_json(value.at("stats"));
    const auto clip = value.find("clip");
    // A clip value that is not an object is skipped, and a null bound counts the same as a missing
    // one.
    if (clip != value.end() && clip->is_object()) {
        const auto lo = clip->find("lo");
        if (lo != clip->end() && !lo->is_null()) {
            params.clip_lo = lo->get<double>();
        }
        const auto hi = clip->find("hi");
        if (hi != clip->end() && !hi->is_null()) {
            params.clip_hi = hi->get<double>();
        }
    }
    return params;
}

// Produces one {"column", "params"} entry per scaler, in the iteration order of scalers. dump(2)
// indents the text by two spaces.
std::string ScalerStore::to_json() const {
    json array = json::array();
    for (const auto& [column, params] : scalers) {
        json entry = json::object();
        entry["column"] = column;
        entry["params"] = scaler_params_to_json(params);
        array.push_back(std::move(entry));
    }
    return array.dump(2);
}

// Malformed text, a missing key, a wrong type, an unknown kind, or a top-level value that is not
// an array all yield nullopt. A partially filled store is never returned.
std::optional<ScalerStore> ScalerStore::from_json(const std::string& text) {
    try {
        const json doc = json::parse(text);
        if (!doc.is_array()) {
            return std::nullopt;
        }
        ScalerStore store;
        for (const json& element : doc) {
            auto column = element.at("column").get<std::string>();
            auto params = scaler_params_from_json(element.at("params"));
            // try_emplace keeps the first entry for a repeated column name and drops any later
            // one.
            store.scalers.try_emplace(std::move(column), std::move(params));
        }
        return store;
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

} // namespace vantrel
