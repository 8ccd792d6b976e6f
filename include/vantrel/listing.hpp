#pragma once

#include <cstddef>
#include <string>

namespace vantrel {

/// The texts of `items` (strings or string views) joined by ", " for a message, in the order
/// given; past the first 20 the text ends in " and N more" instead, so that a long list stays
/// readable.
template <class Texts> std::string listed_for_message(const Texts& items) {
    constexpr std::size_t shown = 20;
    std::string text;
    std::size_t i = 0;
    for (const auto& item : items) {
        if (i == shown) {
            break;
        }
        if (i++ > 0) {
            text += ", ";
        }
        text += item;
    }
    if (items.size() > shown) {
        text += " and " + std::to_string(items.size() - shown) + " more";
    }
    return text;
}

} // namespace vantrel
