#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "vantrel/scaling.hpp"

namespace vantrel {

/// A stand-alone collection of scaler parameters by column name, with its own JSON text.
class ScalerStore {
public:
    /// Parameters by column name.
    std::unordered_map<std::string, ScalerParams> scalers;

    /// The store as a pretty-printed JSON array of {"column", "params"} objects.
    std::string to_json() const;
    /// Parses the text of to_json; absent on any JSON or kind error. The first of duplicates wins.
    static std::optional<ScalerStore> from_json(const std::string& text);
};

} // namespace vantrel
