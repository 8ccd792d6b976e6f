// The scaler JSON readers on any text: ScalerStore::from_json returns a store or nothing, and
// scaler_params_from_json throws only the JSON library's errors or std::invalid_argument. What
// they accept writes out and reads back to the same parameters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "vantrel/scaler_json.hpp"
#include "vantrel/scaler_store.hpp"
#include "vantrel/scaling.hpp"

#include "fuzz_support.hpp"

namespace {

// Two bounds match when both are absent, or both hold doubles equal under same_double, so a NaN
// bound matches any NaN.
bool same_bound(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || vantrel_fuzz::same_double(*a, *b));
}

// Every field the round trip must keep: n_samples compared exactly, the six statistics and both
// clip bounds through same_double.
bool same_params(const vantrel::ScalerParams& a, const vantrel::ScalerParams& b) {
    using vantrel_fuzz::same_double;
    return a.kind == b.kind && same_double(a.stats.mean, b.stats.mean) &&
           same_double(a.stats.std, b.stats.std) && same_double(a.stats.median, b.stats.median) &&
           same_double(a.stats.iqr, b.stats.iqr) && same_double(a.stats.min, b.stats.min) &&
           same_double(a.stats.max, b.stats.max) && a.stats.n_samples == b.stats.n_samples &&
           same_bound(a.clip_lo, b.clip_lo) && same_bound(a.clip_hi, b.clip_hi);
}

void check_store(const std::string& text) {
    const std::optional<vantrel::ScalerStore> store = vantrel::ScalerStore::from_json(text);
    if (!store) return;
    const std::optional<vantrel::ScalerStore> again =
        vantrel::ScalerStore::from_json(store->to_json());
    VANTREL_FUZZ_CHECK(again.has_value());
    VANTREL_FUZZ_CHECK(again->scalers.size() == store->scalers.size());
    // Scalers are matched by column through find, not by position; with the size check above, both
    // stores hold the same columns.
    for (const auto& [column, params] : store->scalers) {
        const auto it = again->scalers.find(column);
        VANTREL_FUZZ_CHECK(it != again->scalers.end());
        VANTREL_FUZZ_CHECK(same_params(it->second, params));
    }
}

void check_params(const std::string& text) {
    // Without exceptions, malformed JSON comes back discarded, so only valid JSON reaches
    // scaler_params_from_json.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return;
    vantrel::ScalerParams params;
    // Only these two exception types are allowed from the first read; any other escapes and
    // libFuzzer reports the input as a crash.
    try {
        params = vantrel::scaler_params_from_json(doc);
    } catch (const nlohmann::json::exception&) {
        return;
    } catch (const std::invalid_argument&) {
        return;
    }
    vantrel::ScalerParams again;
    // Any exception while re-reading written parameters, the JSON library's included, is an
    // invariant break reported with its message.
    try {
        again = vantrel::scaler_params_from_json(
            nlohmann::json::parse(vantrel::scaler_params_to_json(params).dump()));
    } catch (const std::exception& e) {
        vantrel_fuzz::fail((std::string("written scaler does not read back: ") + e.what()).c_str());
    }
    VANTREL_FUZZ_CHECK(same_params(again, params));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Each check reads the text on its own; neither result affects the other.
    check_store(text);
    check_params(text);
    return 0;
}
