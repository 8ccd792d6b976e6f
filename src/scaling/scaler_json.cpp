#include "vantrel/scaler_json.hpp"

#include <cctype>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantrel {

using nlohmann::json;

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
    const auto kind_text = value.at("kind").get<std::string>();
    const auto kind = scaler_kind_from_string(kind_text);
    if (!kind) {
        throw std::invalid_argument("Unknown scaler kind: " + kind_text);
    }
    params.kind = *kind;
    params.stats = column_stats_from_json(value.at("stats"));
    const auto clip = value.find("clip");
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

} // namespace vantrel
