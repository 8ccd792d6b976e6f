#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstring>

namespace vantrel::detail {

// Fixed little-endian layouts on every host: a little-endian host copies the bytes as they are,
// any other host assembles them byte by byte.

/// Stores `value` at `out` as sizeof(T) little-endian bytes.
template <std::unsigned_integral T> inline void store_le(char* out, T value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, sizeof value);
    } else {
        for (std::size_t i = 0; i < sizeof value; ++i) {
            out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    }
}

/// Loads sizeof(T) little-endian bytes from `in`.
template <std::unsigned_integral T> inline T load_le(const char* in) {
    T value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, in, sizeof value);
    } else {
        for (std::size_t i = 0; i < sizeof value; ++i) {
            value |= static_cast<T>(static_cast<unsigned char>(in[i])) << (8 * i);
        }
    }
    return value;
}

} // namespace vantrel::detail
