#pragma once

// Private to the input subsystem: reading the Arrow C data interface (vantrel/arrow_c.hpp).
// Owners that release what a producer made, the layouts of the column types read (numbers,
// text, dates), accessors of their slots, and the steps every stream read begins with.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/arrow_c.hpp"
#include "vantrel/status.hpp"

namespace vantrel::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owners that call a struct's release callback once, when they go out of scope; a struct whose
// release is null is already released (or was moved away).
struct StreamOwner {
    ArrowArrayStream stream{};
    StreamOwner() = default;
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;
    ~StreamOwner() {
        if (stream.release != nullptr) stream.release(&stream);
    }
};

struct SchemaOwner {
    ArrowSchema schema{};
    SchemaOwner() = default;
    SchemaOwner(const SchemaOwner&) = delete;
    SchemaOwner& operator=(const SchemaOwner&) = delete;
    ~SchemaOwner() {
        if (schema.release != nullptr) schema.release(&schema);
    }
};

struct ArrayOwner {
    ArrowArray array{};
    ArrayOwner() = default;
    ArrayOwner(ArrayOwner&& other) noexcept : array(other.array) { other.array.release = nullptr; }
    ArrayOwner& operator=(ArrayOwner&&) = delete;
    ArrayOwner(const ArrayOwner&) = delete;
    ArrayOwner& operator=(const ArrayOwner&) = delete;
    ~ArrayOwner() { reset(); }
    void reset() {
        if (array.release != nullptr) array.release(&array);
        array.release = nullptr;
    }
};

// The fixed-width numeric types of the format strings, one character each.
enum class Numeric {
    Int8,
    UInt8,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Half,
    Float,
    Double
};

/// The numeric type of a one-character format string, absent for any other format.
std::optional<Numeric> numeric_of(std::string_view format);

bool is_integer(Numeric kind);

// The text layouts: 32-bit offsets, 64-bit offsets, or 16-byte views.
enum class Text { Utf8, LargeUtf8, View };

/// The text layout of a format string ("u", "U", "vu"), absent for any other format.
std::optional<Text> text_of(std::string_view format);

// An IEEE half-precision value as a double.
inline double half_to_double(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1F;
    const int mantissa = bits & 0x3FF;
    double value = 0;
    if (exponent == 0) {
        value = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
        value = mantissa != 0 ? kNaN : std::numeric_limits<double>::infinity();
    } else {
        value = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return (bits & 0x8000) != 0 ? -value : value;
}

// The validity bitmap of `array`, or null when every slot is valid.
inline const std::uint8_t* validity_of(const ArrowArray& array) {
    if (array.null_count == 0 || array.n_buffers < 1) return nullptr;
    return static_cast<const std::uint8_t*>(array.buffers[0]);
}

inline bool is_valid(const std::uint8_t* validity, std::int64_t index) {
    return validity == nullptr || ((validity[index >> 3] >> (index & 7)) & 1) != 0;
}

// The text of slot `index` (offset included) of a text array.
inline std::string_view text_at(const ArrowArray& array, Text layout, std::int64_t index) {
    if (layout == Text::Utf8) {
        const auto* offsets = static_cast<const std::int32_t*>(array.buffers[1]);
        const auto* data = static_cast<const char*>(array.buffers[2]);
        return {data + offsets[index],
                static_cast<std::size_t>(offsets[index + 1] - offsets[index])};
    }
    if (layout == Text::LargeUtf8) {
        const auto* offsets = static_cast<const std::int64_t*>(array.buffers[1]);
        const auto* data = static_cast<const char*>(array.buffers[2]);
        return {data + offsets[index],
                static_cast<std::size_t>(offsets[index + 1] - offsets[index])};
    }
    // A view: its length, then up to 12 bytes inline, or a 4-byte prefix, the data buffer's
    // number (after the validity and view buffers) and the offset in it.
    const auto* view = static_cast<const std::uint8_t*>(array.buffers[1]) + 16 * index;
    std::int32_t length = 0;
    std::memcpy(&length, view, 4);
    if (length <= 12) {
        return {reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length)};
    }
    std::int32_t buffer = 0;
    std::int32_t offset = 0;
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    const auto* data = static_cast<const char*>(array.buffers[2 + buffer]);
    return {data + offset, static_cast<std::size_t>(length)};
}

/// Whether `array` has the buffers its text layout needs.
bool has_text_buffers(const ArrowArray& array, Text layout);

/// Whether `array` has the buffers of a fixed-width column.
bool has_fixed_buffers(const ArrowArray& array);

// An integer slot of any integer type as int64; false for a UInt64 beyond its range.
inline bool integer_at(const void* data, Numeric kind, std::int64_t index, std::int64_t& out) {
    switch (kind) {
    case Numeric::Int8:
        out = static_cast<const std::int8_t*>(data)[index];
        return true;
    case Numeric::UInt8:
        out = static_cast<const std::uint8_t*>(data)[index];
        return true;
    case Numeric::Int16:
        out = static_cast<const std::int16_t*>(data)[index];
        return true;
    case Numeric::UInt16:
        out = static_cast<const std::uint16_t*>(data)[index];
        return true;
    case Numeric::Int32:
        out = static_cast<const std::int32_t*>(data)[index];
        return true;
    case Numeric::UInt32:
        out = static_cast<const std::uint32_t*>(data)[index];
        return true;
    case Numeric::Int64:
        out = static_cast<const std::int64_t*>(data)[index];
        return true;
    case Numeric::UInt64: {
        const std::uint64_t value = static_cast<const std::uint64_t*>(data)[index];
        out = static_cast<std::int64_t>(value);
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    default:
        return false;
    }
}

// How the date column becomes nanoseconds.
struct DateLayout {
    enum class Kind { Scaled, Epoch, Text } kind = Kind::Scaled;
    // Scaled: the integer type and the nanoseconds per unit; Epoch: the integer type.
    Numeric numeric = Numeric::Int64;
    std::int64_t unit_ns = 1;
    Text text = Text::Utf8;
};

/// The date layout of a format string: timestamps of any unit and zone, date32, date64,
/// integer epochs or text; absent for any other format.
std::optional<DateLayout> date_layout_of(std::string_view format);

// The text layout of the ticker column: plain text, or a dictionary of text with integer
// indices.
struct TickerLayout {
    Text text = Text::Utf8;
    bool dictionary = false;
    Numeric index = Numeric::Int32;
};

/// The text layout of a text column (plain or dictionary-encoded); absent for any other type.
std::optional<TickerLayout> ticker_layout_of(const ArrowSchema& field);

/// The name of a schema field, empty when it has none.
std::string field_name(const ArrowSchema& field);

/// The column names of `schema`, for a message about a column it lacks.
std::string columns_for_message(const ArrowSchema& schema);

/// The format of a field as a message names it: "dictionary<i, u>" for a dictionary.
std::string type_text(const ArrowSchema& field);

/// The producer's message for a failed call (`what`: "schema", "next batch") of `stream`.
std::string stream_error(ArrowArrayStream& stream, const char* what, int code);

/// The first step of every stream read: takes `source` into `owner` (the struct is moved out,
/// its release set to null) and checks that it is a live stream; InputFormat
/// "The <what>'s stream is released or incomplete" otherwise.
Status take_stream(ArrowArrayStream* source, StreamOwner& owner, std::string_view what);

/// Gets the schema of `stream` into `schema`; InputFormat with the producer's message.
Status read_schema(ArrowArrayStream& stream, SchemaOwner& schema);

/// Gets the next batch of `stream` into `batch`, whose release stays null at the end of the
/// stream; InputFormat with the producer's message.
Status next_batch(ArrowArrayStream& stream, ArrayOwner& batch);

// Copies a value column's rows row_of(0 .. count) (batch rows; `base` is where the batch's row 0
// lies in the array) into out[0 .. count), nulls as NaN.
template <class T, class Convert, class RowOf>
void gather_values(const ArrowArray& array, std::int64_t base, std::uint64_t count, RowOf row_of,
                   double* out, Convert convert) {
    const T* data = static_cast<const T*>(array.buffers[1]) + base;
    const std::uint8_t* validity = validity_of(array);
    if (validity == nullptr) {
        for (std::uint64_t k = 0; k < count; ++k) {
            out[k] = convert(data[row_of(k)]);
        }
        return;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t row = row_of(k);
        out[k] = is_valid(validity, base + row) ? convert(data[row]) : kNaN;
    }
}

template <class RowOf>
void gather_numeric(Numeric kind, const ArrowArray& array, std::int64_t base, std::uint64_t count,
                    RowOf row_of, double* out) {
    const auto cast = [](auto value) { return static_cast<double>(value); };
    switch (kind) {
    case Numeric::Int8:
        gather_values<std::int8_t>(array, base, count, row_of, out, cast);
        break;
    case Numeric::UInt8:
        gather_values<std::uint8_t>(array, base, count, row_of, out, cast);
        break;
    case Numeric::Int16:
        gather_values<std::int16_t>(array, base, count, row_of, out, cast);
        break;
    case Numeric::UInt16:
        gather_values<std::uint16_t>(array, base, count, row_of, out, cast);
        break;
    case Numeric::Int32:
        gather_values<std::int32_t>(array, base, count, row_of, out, cast);
        break;
    case Numeric::UInt32:
        gather_values<std::uint32_t>(array, base, count, row_of, out, cast);
        break;
    case Numeric::Int64:
        gather_values<std::int64_t>(array, base, count, row_of, out, cast);
        break;
    case Numeric::UInt64:
        gather_values<std::uint64_t>(array, base, count, row_of, out, cast);
        break;
    case Numeric::Half:
        gather_values<std::uint16_t>(array, base, count, row_of, out, half_to_double);
        break;
    case Numeric::Float:
        gather_values<float>(array, base, count, row_of, out, cast);
        break;
    case Numeric::Double:
        gather_values<double>(array, base, count, row_of, out, cast);
        break;
    }
}

} // namespace vantrel::detail
