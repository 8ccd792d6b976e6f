/*
 * Reads the format strings and buffers of the Arrow C data interface to decide how a column can be
 * decoded. numeric_of and text_of map type codes, date_layout_of and ticker_layout_of build on
 * them for the date and ticker columns, and the buffer checks confirm an array has what its layout
 * reads. The stream helpers move an ArrowArrayStream into a StreamOwner and read its schema and
 * batches. They word producer errors with the stream's own last-error text when it gives one.
 */
#include "vantrel_internal/arrow_decode.hpp"

#include <utility>
#include <vector>

#include "vantrel/listing.hpp"

namespace vantrel::detail {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kNanosPerDay = 86400 * kNanosPerSecond;

} // namespace

// Only single-character primitive codes are numeric: lowercase letters are signed integers,
// uppercase ones unsigned, and e, f and g are the three floating widths.
std::optional<Numeric> numeric_of(std::string_view format) {
    if (format.size() != 1) return std::nullopt;
    switch (format[0]) {
    case 'c':
        return Numeric::Int8;
    case 'C':
        return Numeric::UInt8;
    case 's':
        return Numeric::Int16;
    case 'S':
        return Numeric::UInt16;
    case 'i':
        return Numeric::Int32;
    case 'I':
        return Numeric::UInt32;
    case 'l':
        return Numeric::Int64;
    case 'L':
        return Numeric::UInt64;
    case 'e':
        return Numeric::Half;
    case 'f':
        return Numeric::Float;
    case 'g':
        return Numeric::Double;
    default:
        return std::nullopt;
    }
}

bool is_integer(Numeric kind) {
    return kind != Numeric::Half && kind != Numeric::Float && kind != Numeric::Double;
}

// The three string layouts: 'u' with 32-bit offsets, 'U' with 64-bit offsets, and 'vu' the string
// view layout.
std::optional<Text> text_of(std::string_view format) {
    if (format == "u") return Text::Utf8;
    if (format == "U") return Text::LargeUtf8;
    if (format == "vu") return Text::View;
    return std::nullopt;
}

// Whether `array` has the buffers its layout needs.
bool has_text_buffers(const ArrowArray& array, Text layout) {
    // A view array keeps its views in buffer 1 and may carry further data buffers, so only a lower
    // bound is checked; the offset layouts need exactly validity, offsets and data.
    if (layout == Text::View) return array.n_buffers >= 2 && array.buffers[1] != nullptr;
    return array.n_buffers == 3 && array.buffers[1] != nullptr && array.buffers[2] != nullptr;
}

bool has_fixed_buffers(const ArrowArray& array) {
    // Validity and values; the values buffer may be null only when there are no rows to read.
    return array.n_buffers == 2 && (array.length == 0 || array.buffers[1] != nullptr);
}

std::optional<DateLayout> date_layout_of(std::string_view format) {
    DateLayout layout;
    // Timestamp codes are 'ts', a unit letter, ':' and a zone that may be empty; e.g. 'tsu:UTC'
    // gives 1000 ns per unit, and any other unit letter is refused.
    if (format.size() >= 4 && format.substr(0, 2) == "ts" && format[3] == ':') {
        // A timestamp with or without a zone: zone-aware values are UTC instants already.
        static constexpr std::pair<char, std::int64_t> units[] = {
            {'s', kNanosPerSecond}, {'m', 1000000}, {'u', 1000}, {'n', 1}};
        for (const auto& [unit, ns] : units) {
            if (format[2] == unit) {
                layout.unit_ns = ns;
                return layout;
            }
        }
        return std::nullopt;
    }
    // 'tdD' is days held in 32-bit integers; 'tdm' is milliseconds.
    if (format == "tdD") {
        layout.numeric = Numeric::Int32;
        layout.unit_ns = kNanosPerDay;
        return layout;
    }
    if (format == "tdm") {
        layout.unit_ns = 1000000;
        return layout;
    }
    // Any other integer type is read as epoch values and a string type as text to parse; floating
    // types fall through to nullopt.
    if (const std::optional<Numeric> numeric = numeric_of(format);
        numeric && is_integer(*numeric)) {
        layout.kind = DateLayout::Kind::Epoch;
        layout.numeric = *numeric;
        return layout;
    }
    if (const std::optional<Text> text = text_of(format)) {
        layout.kind = DateLayout::Kind::Text;
        layout.text = *text;
        return layout;
    }
    return std::nullopt;
}

std::optional<TickerLayout> ticker_layout_of(const ArrowSchema& field) {
    TickerLayout layout;
    // Dictionary-encoded: the field's own format is the index type, which must be an integer, and
    // the dictionary's format must be one of the text layouts.
    if (field.dictionary != nullptr) {
        const std::optional<Numeric> index = numeric_of(field.format);
        const std::optional<Text> text = text_of(field.dictionary->format);
        if (!index || !is_integer(*index) || !text) return std::nullopt;
        layout.dictionary = true;
        layout.index = *index;
        layout.text = *text;
        return layout;
    }
    const std::optional<Text> text = text_of(field.format);
    if (!text) return std::nullopt;
    layout.text = *text;
    return layout;
}

std::string field_name(const ArrowSchema& field) {
    return field.name != nullptr ? std::string(field.name) : std::string();
}

// The column names of `schema`, for a message about a column it lacks.
std::string columns_for_message(const ArrowSchema& schema) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(schema.n_children));
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        names.push_back(field_name(*schema.children[i]));
    }
    return listed_for_message(names);
}

std::string type_text(const ArrowSchema& field) {
    std::string text = field.format != nullptr ? field.format : "";
    if (field.dictionary != nullptr && field.dictionary->format != nullptr) {
        text = "dictionary<" + text + ", " + field.dictionary->format + ">";
    }
    return text;
}

// Prefers the producer's last-error text, which may be absent or empty, and falls back to the
// numeric code it returned.
std::string stream_error(ArrowArrayStream& stream, const char* what, int code) {
    const char* last = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    return std::string("Failed to read the table's ") + what + ": " +
           (last != nullptr && *last != '\0' ? std::string(last)
                                             : "error code " + std::to_string(code));
}

Status take_stream(ArrowArrayStream* source, StreamOwner& owner, std::string_view what) {
    if (source != nullptr) {
        // Copies the struct and clears the source's release, the interface's mark of a moved
        // stream, so the source no longer holds it; with a null source the owner's existing stream
        // is checked instead.
        owner.stream = *source;
        source->release = nullptr;
    }
    const ArrowArrayStream& stream = owner.stream;
    if (stream.release == nullptr || stream.get_schema == nullptr || stream.get_next == nullptr) {
        return Status::failure(ErrorCode::InputFormat,
                               "The " + std::string(what) + "'s stream is released or incomplete");
    }
    return {};
}

Status read_schema(ArrowArrayStream& stream, SchemaOwner& schema) {
    // get_schema and get_next return 0 on success; any other code becomes an InputFormat failure
    // carrying the stream's message.
    if (const int code = stream.get_schema(&stream, &schema.schema); code != 0) {
        return Status::failure(ErrorCode::InputFormat, stream_error(stream, "schema", code));
    }
    return {};
}

Status next_batch(ArrowArrayStream& stream, ArrayOwner& batch) {
    if (const int code = stream.get_next(&stream, &batch.array); code != 0) {
        return Status::failure(ErrorCode::InputFormat, stream_error(stream, "next batch", code));
    }
    return {};
}

} // namespace vantrel::detail
