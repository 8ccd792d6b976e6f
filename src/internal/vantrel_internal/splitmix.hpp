#pragma once

#include <cstdint>

namespace vantrel::detail {

/// The finaliser of Steele, Lea and Flood's SplitMix64 applied to x + 0x9E3779B97F4A7C15: seeds
/// the epoch orders and mixes the fingerprints.
inline std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

} // namespace vantrel::detail
