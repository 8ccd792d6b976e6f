/*
 * Parses and formats durations as integer nanoseconds. parse_duration reads a non-negative decimal
 * with an optional fraction, followed by exactly one unit name from kUnits; it refuses zero,
 * anything that is not a whole number of nanoseconds, and anything past int64. format_duration
 * writes a count back using the largest unit that divides it evenly.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vantrel/config.hpp"

namespace vantrel {

namespace {

struct DurationUnit {
    std::string_view name;
    std::int64_t ns;
};

// "min" before "ms" and "s" does not matter: a unit is the whole rest of the text.
constexpr std::array<DurationUnit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"min", 60'000'000'000},
    {"h", 3'600'000'000'000},
    {"D", 86'400'000'000'000},
    {"W", 604'800'000'000'000},
}};

Result<std::int64_t> refuse(std::string_view text, const char* why) {
    return Result<std::int64_t>::failure(
        ErrorCode::InvalidArgument,
        "Invalid duration '" + std::string(text) + "': " + why +
            " (expected a positive number and a unit among ns, us, ms, s, min, h, D, W, as in "
            "\"4D\", \"90min\" or \"1.5h\")");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

Result<std::int64_t> parse_duration(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        ++pos;
    }
    const std::string_view whole = text.substr(0, pos);
    std::string_view fraction;
    // The whole and fraction parts are each optional, but not both: '.5s' and '5.s' parse, while
    // '-1s' and 's' are refused as having no number.
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t begin = ++pos;
        while (pos < text.size() && is_digit(text[pos])) {
            ++pos;
        }
        fraction = text.substr(begin, pos - begin);
    }
    if (whole.empty() && fraction.empty()) {
        return refuse(text, "no number");
    }
    // The unit must be the whole rest of the text, so '4 D' and '4Ds' both count as unknown units.
    const std::string_view unit_text = text.substr(pos);
    const DurationUnit* unit = nullptr;
    for (const DurationUnit& candidate : kUnits) {
        if (candidate.name == unit_text) {
            unit = &candidate;
        }
    }
    if (unit == nullptr) {
        return refuse(text, unit_text.empty() ? "no unit" : "unknown unit");
    }
    // Whole part times the unit, then each fraction digit as the unit divided by its power of
    // ten; 128-bit so that no digit count overflows before the range check.
    constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
    __int128 ns = 0;
    for (const char c : whole) {
        ns = ns * 10 + (c - '0');
        if (ns * unit->ns > kMax) {
            return refuse(text, "longer than an int64 of nanoseconds holds");
        }
    }
    ns *= unit->ns;
    __int128 scale = unit->ns;
    // Each nonzero digit divides the scale by ten, which must stay whole. '1.5h' adds 5 ×
    // 360000000000 to 3600000000000 for 5400000000000, while '2.5ns' fails because 1 ns has no
    // tenth. A zero digit adds nothing and narrows the scale only while it can, so '2.0ns' passes.
    for (const char c : fraction) {
        if (c == '0') {
            scale = scale % 10 == 0 ? scale / 10 : scale;
            continue;
        }
        if (scale % 10 != 0) {
            return refuse(text, "not a whole number of nanoseconds");
        }
        scale /= 10;
        ns += (c - '0') * scale;
    }
    if (ns > kMax) {
        return refuse(text, "longer than an int64 of nanoseconds holds");
    }
    // Reached with zero only for texts such as '0s' or '0.0h'; a duration must be positive.
    if (ns == 0) {
        return refuse(text, "not positive");
    }
    return Result<std::int64_t>::success(static_cast<std::int64_t>(ns));
}

// Walks kUnits from weeks down and uses the first unit that divides the magnitude evenly. E.g.
// 5400000000000 ns gives '90min', because D and h leave remainders; the ns unit divides every
// magnitude.
std::string format_duration(std::int64_t ns) {
    if (ns == 0) {
        return "0ns";
    }
    // Unsigned magnitude: the smallest int64 has no positive counterpart.
    const std::uint64_t magnitude =
        ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    const std::string sign = ns < 0 ? "-" : "";
    for (auto unit = kUnits.rbegin(); unit != kUnits.rend(); ++unit) {
        const auto size = static_cast<std::uint64_t>(unit->ns);
        if (magnitude % size == 0) {
            return sign + std::to_string(magnitude / size) + std::string(unit->name);
        }
    }
    return sign + std::to_string(magnitude) + "ns";
}

} // namespace vantrel
