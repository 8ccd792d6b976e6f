/*
 * Serializes a ScalerStore as a JSON array of column/params entries, using the parameter codec
 * that writes non-finite statistics as marker strings, and parses such text back. A JSON
 * exception, an unknown kind or a top-level value that is not an array gives nullopt rather than a
 * partial store. A repeated column keeps its first entry, because try_emplace leaves an existing
 * key untouched.
 */
#include "vantrel/scaler_store.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "vantrel/scaler_json.hpp"

namespace vantrel {

using nlohmann::json;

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
