#include "vantrel/table_source.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantrel/listing.hpp"
#include "vantrel/ticker_name.hpp"
#include "vantrel_internal/input_detail.hpp"

namespace vantrel {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kNanosPerDay = 86400 * kNanosPerSecond;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

Result<std::vector<TickerFrame>> fail(std::string message) {
    return Result<std::vector<TickerFrame>>::failure(ErrorCode::InputFormat, std::move(message));
}

// The fixed-width numeric types of the format strings, one character each.
enum class Numeric { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Half, Float, Double };

std::optional<Numeric> numeric_of(std::string_view format) {
    if (format.size() != 1) return std::nullopt;
    switch (format[0]) {
    case 'c': return Numeric::Int8;
    case 'C': return Numeric::UInt8;
    case 's': return Numeric::Int16;
    case 'S': return Numeric::UInt16;
    case 'i': return Numeric::Int32;
    case 'I': return Numeric::UInt32;
    case 'l': return Numeric::Int64;
    case 'L': return Numeric::UInt64;
    case 'e': return Numeric::Half;
    case 'f': return Numeric::Float;
    case 'g': return Numeric::Double;
    default: return std::nullopt;
    }
}

bool is_integer(Numeric kind) {
    return kind != Numeric::Half && kind != Numeric::Float && kind != Numeric::Double;
}

// The text layouts: 32-bit offsets, 64-bit offsets, or 16-byte views.
enum class Text { Utf8, LargeUtf8, View };

std::optional<Text> text_of(std::string_view format) {
    if (format == "u") return Text::Utf8;
    if (format == "U") return Text::LargeUtf8;
    if (format == "vu") return Text::View;
    return std::nullopt;
}

// An IEEE half-precision value as a double.
double half_to_double(std::uint16_t bits) {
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
const std::uint8_t* validity_of(const ArrowArray& array) {
    if (array.null_count == 0 || array.n_buffers < 1) return nullptr;
    return static_cast<const std::uint8_t*>(array.buffers[0]);
}

bool is_valid(const std::uint8_t* validity, std::int64_t index) {
    return validity == nullptr || ((validity[index >> 3] >> (index & 7)) & 1) != 0;
}

// The text of slot `index` (offset included) of a text array.
std::string_view text_at(const ArrowArray& array, Text layout, std::int64_t index) {
    if (layout == Text::Utf8) {
        const auto* offsets = static_cast<const std::int32_t*>(array.buffers[1]);
        const auto* data = static_cast<const char*>(array.buffers[2]);
        return {data + offsets[index], static_cast<std::size_t>(offsets[index + 1] - offsets[index])};
    }
    if (layout == Text::LargeUtf8) {
        const auto* offsets = static_cast<const std::int64_t*>(array.buffers[1]);
        const auto* data = static_cast<const char*>(array.buffers[2]);
        return {data + offsets[index], static_cast<std::size_t>(offsets[index + 1] - offsets[index])};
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

// Whether `array` has the buffers its layout needs.
bool has_text_buffers(const ArrowArray& array, Text layout) {
    if (layout == Text::View) return array.n_buffers >= 2 && array.buffers[1] != nullptr;
    return array.n_buffers == 3 && array.buffers[1] != nullptr && array.buffers[2] != nullptr;
}

bool has_fixed_buffers(const ArrowArray& array) {
    return array.n_buffers == 2 && (array.length == 0 || array.buffers[1] != nullptr);
}

// An integer slot of any integer type as int64; false for a UInt64 beyond its range.
bool integer_at(const void* data, Numeric kind, std::int64_t index, std::int64_t& out) {
    switch (kind) {
    case Numeric::Int8: out = static_cast<const std::int8_t*>(data)[index]; return true;
    case Numeric::UInt8: out = static_cast<const std::uint8_t*>(data)[index]; return true;
    case Numeric::Int16: out = static_cast<const std::int16_t*>(data)[index]; return true;
    case Numeric::UInt16: out = static_cast<const std::uint16_t*>(data)[index]; return true;
    case Numeric::Int32: out = static_cast<const std::int32_t*>(data)[index]; return true;
    case Numeric::UInt32: out = static_cast<const std::uint32_t*>(data)[index]; return true;
    case Numeric::Int64: out = static_cast<const std::int64_t*>(data)[index]; return true;
    case Numeric::UInt64: {
        const std::uint64_t value = static_cast<const std::uint64_t*>(data)[index];
        out = static_cast<std::int64_t>(value);
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    default: return false;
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

std::optional<DateLayout> date_layout_of(std::string_view format) {
    DateLayout layout;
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
    if (format == "tdD") {
        layout.numeric = Numeric::Int32;
        layout.unit_ns = kNanosPerDay;
        return layout;
    }
    if (format == "tdm") {
        layout.unit_ns = 1000000;
        return layout;
    }
    if (const std::optional<Numeric> numeric = numeric_of(format); numeric && is_integer(*numeric)) {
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

// The text layout of the ticker column: plain text, or a dictionary of text with integer
// indices.
struct TickerLayout {
    Text text = Text::Utf8;
    bool dictionary = false;
    Numeric index = Numeric::Int32;
};

std::optional<TickerLayout> ticker_layout_of(const ArrowSchema& field) {
    TickerLayout layout;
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

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// The tickers met so far: a raw ticker text to its group, by its normalised name. A text seen
// before costs one hash look-up; a new text is normalised once.
class TickerGroups {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // The group of `raw`, or kNone when its normalised name is empty.
    std::uint32_t group_of(std::string_view raw) {
        if (const auto it = by_raw_.find(raw); it != by_raw_.end()) return it->second;
        std::string name = ticker_name_of_stem(raw);
        std::uint32_t group = kNone;
        if (!name.empty()) {
            const auto [it, inserted] =
                by_name_.emplace(std::move(name), static_cast<std::uint32_t>(names.size()));
            if (inserted) {
                names.push_back(it->first);
                counts.push_back(0);
            }
            group = it->second;
        }
        by_raw_.emplace(std::string(raw), group);
        return group;
    }

    std::vector<std::string> names;
    std::vector<std::uint64_t> counts;

private:
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> by_raw_;
    std::unordered_map<std::string, std::uint32_t> by_name_;
};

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

std::string stream_error(ArrowArrayStream& stream, const char* what, int code) {
    const char* last = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    return std::string("Failed to read the table's ") + what + ": " +
           (last != nullptr && *last != '\0' ? std::string(last)
                                              : "error code " + std::to_string(code));
}

// Writes a value column's slots [0, rows) of `array` (starting at `start`, offsets included)
// into the frames: slot i goes to dest[group[i]][pos[i]].
template <class T, class Convert>
void scatter_values(const ArrowArray& array, std::int64_t start, std::int64_t rows,
                    const std::uint32_t* group, const std::uint64_t* pos, double* const* dest,
                    Convert convert) {
    const T* data = static_cast<const T*>(array.buffers[1]) + start;
    const std::uint8_t* validity = validity_of(array);
    if (validity == nullptr) {
        for (std::int64_t i = 0; i < rows; ++i) {
            dest[group[i]][pos[i]] = convert(data[i]);
        }
        return;
    }
    for (std::int64_t i = 0; i < rows; ++i) {
        dest[group[i]][pos[i]] = is_valid(validity, start + i) ? convert(data[i]) : kNaN;
    }
}

void scatter_numeric(Numeric kind, const ArrowArray& array, std::int64_t start, std::int64_t rows,
                     const std::uint32_t* group, const std::uint64_t* pos, double* const* dest) {
    const auto cast = [](auto value) { return static_cast<double>(value); };
    switch (kind) {
    case Numeric::Int8: scatter_values<std::int8_t>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::UInt8: scatter_values<std::uint8_t>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::Int16: scatter_values<std::int16_t>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::UInt16: scatter_values<std::uint16_t>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::Int32: scatter_values<std::int32_t>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::UInt32: scatter_values<std::uint32_t>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::Int64: scatter_values<std::int64_t>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::UInt64: scatter_values<std::uint64_t>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::Half:
        scatter_values<std::uint16_t>(array, start, rows, group, pos, dest, half_to_double);
        break;
    case Numeric::Float: scatter_values<float>(array, start, rows, group, pos, dest, cast); break;
    case Numeric::Double: scatter_values<double>(array, start, rows, group, pos, dest, cast); break;
    }
}

// Everything the read keeps about the schema.
struct TablePlan {
    std::int64_t date_index = -1;
    DateLayout date;
    std::string date_name;
    std::int64_t ticker_index = -1;
    TickerLayout ticker;
    std::string ticker_name;
    // The value columns: their child index, type and name, in schema order.
    std::vector<std::int64_t> value_index;
    std::vector<Numeric> value_kind;
    std::vector<std::string> value_names;
};

std::string type_text(const ArrowSchema& field) {
    std::string text = field.format != nullptr ? field.format : "";
    if (field.dictionary != nullptr && field.dictionary->format != nullptr) {
        text = "dictionary<" + text + ", " + field.dictionary->format + ">";
    }
    return text;
}

// Finds the date, ticker and value columns of `schema`; the message of the first problem in
// `error` otherwise.
bool plan_table(const ArrowSchema& schema, const TableReadOptions& options, TablePlan& plan,
                std::string& error) {
    if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
        error = "The table's stream does not hold record batches (schema type " +
                std::string(schema.format != nullptr ? schema.format : "") + ")";
        return false;
    }
    plan.date_name = options.read.date_column.value_or("Date");
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const std::string name = field_name(*schema.children[i]);
        if (plan.date_index < 0 && name == plan.date_name) {
            plan.date_index = i;
        } else if (options.ticker_column && plan.ticker_index < 0 &&
                   name == *options.ticker_column) {
            plan.ticker_index = i;
        }
    }
    if (plan.date_index < 0) {
        error = "Date column '" + plan.date_name +
                "' not found in table (columns: " + columns_for_message(schema) + ")";
        return false;
    }
    if (options.ticker_column && plan.ticker_index < 0) {
        error = "Ticker column '" + *options.ticker_column +
                "' not found in table (columns: " + columns_for_message(schema) + ")";
        return false;
    }
    const ArrowSchema& date_field = *schema.children[plan.date_index];
    std::optional<DateLayout> date;
    if (date_field.dictionary == nullptr) date = date_layout_of(date_field.format);
    if (!date) {
        error = "Date column '" + plan.date_name + "' has unsupported type " +
                type_text(date_field) +
                " (dates take timestamps, date32, date64, integer epochs or text)";
        return false;
    }
    plan.date = *date;
    if (plan.ticker_index >= 0) {
        plan.ticker_name = *options.ticker_column;
        const std::optional<TickerLayout> ticker =
            ticker_layout_of(*schema.children[plan.ticker_index]);
        if (!ticker) {
            error = "Ticker column '" + plan.ticker_name + "' has unsupported type " +
                    type_text(*schema.children[plan.ticker_index]) +
                    " (tickers take text or dictionary-encoded text)";
            return false;
        }
        plan.ticker = *ticker;
    }
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        if (i == plan.date_index || i == plan.ticker_index) continue;
        const ArrowSchema& field = *schema.children[i];
        std::optional<Numeric> kind;
        if (field.dictionary == nullptr) kind = numeric_of(field.format);
        if (!kind) {
            error = "Column '" + field_name(field) + "' has unsupported type " + type_text(field) +
                    " (value columns take integer and floating-point types)";
            return false;
        }
        plan.value_index.push_back(i);
        plan.value_kind.push_back(*kind);
        plan.value_names.push_back(field_name(field));
    }
    return true;
}

// Whether a batch's child arrays have the buffers the plan reads.
bool check_batch(const ArrowArray& batch, const TablePlan& plan, std::int64_t columns,
                 std::string& error) {
    const auto bad = [&error](const std::string& what) {
        error = "The table's stream gave a malformed batch: " + what;
        return false;
    };
    if (batch.n_children != columns || (columns > 0 && batch.children == nullptr)) {
        return bad("it has " + std::to_string(batch.n_children) + " columns, the schema " +
                   std::to_string(columns));
    }
    for (std::int64_t i = 0; i < columns; ++i) {
        const ArrowArray* child = batch.children[i];
        if (child == nullptr || child->length < batch.offset + batch.length) {
            return bad("column " + std::to_string(i) + " is shorter than the batch");
        }
    }
    const ArrowArray& date = *batch.children[plan.date_index];
    if (plan.date.kind == DateLayout::Kind::Text ? !has_text_buffers(date, plan.date.text)
                                                  : !has_fixed_buffers(date)) {
        return bad("the date column lacks its buffers");
    }
    if (plan.ticker_index >= 0) {
        const ArrowArray& ticker = *batch.children[plan.ticker_index];
        const bool ok = plan.ticker.dictionary
                            ? has_fixed_buffers(ticker) && ticker.dictionary != nullptr &&
                                  has_text_buffers(*ticker.dictionary, plan.ticker.text)
                            : has_text_buffers(ticker, plan.ticker.text);
        if (!ok) return bad("the ticker column lacks its buffers");
    }
    for (const std::int64_t index : plan.value_index) {
        if (!has_fixed_buffers(*batch.children[index])) {
            return bad("column '" + std::to_string(index) + "' lacks its buffers");
        }
    }
    return true;
}

// The group of each row of `batch` by its ticker cell, counted in `groups`; the message of a
// null or empty ticker in `error` otherwise. `first_row` is the batch's first row in the table.
bool group_rows(const ArrowArray& batch, const TablePlan& plan, std::uint64_t first_row,
                TickerGroups& groups, std::vector<std::uint32_t>& row_group, std::string& error) {
    const std::int64_t rows = batch.length;
    row_group.resize(static_cast<std::size_t>(rows));
    const ArrowArray& column = *batch.children[plan.ticker_index];
    const std::int64_t start = batch.offset + column.offset;
    const std::uint8_t* validity = validity_of(column);
    const auto bad_row = [&](std::int64_t i, const char* what) {
        error = "Ticker column '" + plan.ticker_name + "' " + what + " at row " +
                std::to_string(first_row + static_cast<std::uint64_t>(i));
        return false;
    };
    if (plan.ticker.dictionary) {
        // The dictionary's entries are normalised once each, the rows only look theirs up.
        const ArrowArray& dictionary = *column.dictionary;
        const std::uint8_t* dictionary_validity = validity_of(dictionary);
        std::vector<std::uint32_t> entry_group(static_cast<std::size_t>(dictionary.length));
        for (std::int64_t k = 0; k < dictionary.length; ++k) {
            const std::int64_t slot = dictionary.offset + k;
            entry_group[static_cast<std::size_t>(k)] =
                is_valid(dictionary_validity, slot)
                    ? groups.group_of(text_at(dictionary, plan.ticker.text, slot))
                    : TickerGroups::kNone;
        }
        for (std::int64_t i = 0; i < rows; ++i) {
            if (!is_valid(validity, start + i)) return bad_row(i, "is null");
            std::int64_t index = 0;
            if (!integer_at(column.buffers[1], plan.ticker.index, start + i, index) || index < 0 ||
                index >= dictionary.length) {
                return bad_row(i, "has a dictionary index out of range");
            }
            const std::uint32_t group = entry_group[static_cast<std::size_t>(index)];
            if (group == TickerGroups::kNone) return bad_row(i, "holds no ticker name");
            row_group[static_cast<std::size_t>(i)] = group;
            ++groups.counts[group];
        }
        return true;
    }
    // Long tables usually hold each ticker's rows together: a row with the previous row's text
    // takes its group without a look-up.
    std::string_view previous;
    std::uint32_t previous_group = TickerGroups::kNone;
    for (std::int64_t i = 0; i < rows; ++i) {
        if (!is_valid(validity, start + i)) return bad_row(i, "is null");
        const std::string_view raw = text_at(column, plan.ticker.text, start + i);
        if (previous_group == TickerGroups::kNone || raw != previous) {
            previous_group = groups.group_of(raw);
            previous = raw;
            if (previous_group == TickerGroups::kNone) return bad_row(i, "holds no ticker name");
        }
        row_group[static_cast<std::size_t>(i)] = previous_group;
        ++groups.counts[previous_group];
    }
    return true;
}

// Writes the timestamps of `batch` into the frames: slot i to dest[group[i]][pos[i]]; the
// message of a null, unreadable or out-of-range date in `error` otherwise.
bool scatter_dates(const ArrowArray& batch, const TablePlan& plan, const CsvReadOptions& read,
                   std::uint64_t first_row, const std::uint32_t* group, const std::uint64_t* pos,
                   std::int64_t* const* dest, std::string& error) {
    const ArrowArray& column = *batch.children[plan.date_index];
    const std::int64_t start = batch.offset + column.offset;
    const std::uint8_t* validity = validity_of(column);
    const auto row_of = [&](std::int64_t i) {
        return std::to_string(first_row + static_cast<std::uint64_t>(i));
    };
    for (std::int64_t i = 0; i < batch.length; ++i) {
        if (!is_valid(validity, start + i)) {
            error = "Date column '" + plan.date_name + "' is null at row " + row_of(i);
            return false;
        }
        std::int64_t ns = 0;
        if (plan.date.kind == DateLayout::Kind::Text) {
            // The same steps as a CSV date cell: trimmed, then the layout or the usual forms.
            const std::string_view cell =
                detail::trim(text_at(column, plan.date.text, start + i));
            std::optional<std::int64_t> timestamp;
            if (read.date_format) {
                timestamp = parse_date_with_format(cell, *read.date_format);
            } else {
                bool handled = false;
                timestamp = detail::parse_date_to_ns_fast(cell, handled);
                if (!handled) timestamp = detail::parse_date_to_ns_reference(cell);
            }
            if (!timestamp) {
                error = "Failed to parse Date cell: '" + std::string(cell) + "' at row " +
                        row_of(i) + " of column '" + plan.date_name + "'";
                return false;
            }
            ns = *timestamp;
        } else {
            std::int64_t value = 0;
            bool ok = integer_at(column.buffers[1], plan.date.numeric, start + i, value);
            if (ok && plan.date.kind == DateLayout::Kind::Epoch) {
                ns = detail::scale_epoch_integer(value);
            } else if (ok) {
                ok = !__builtin_mul_overflow(value, plan.date.unit_ns, &ns);
            }
            if (!ok) {
                error = "Date column '" + plan.date_name + "' holds a time out of range at row " +
                        row_of(i);
                return false;
            }
        }
        dest[group[i]][pos[i]] = ns;
    }
    return true;
}

} // namespace

Result<std::vector<TickerFrame>> read_arrow_stream(ArrowArrayStream* source,
                                                   const TableReadOptions& options) {
    StreamOwner owner;
    if (source != nullptr) {
        owner.stream = *source;
        source->release = nullptr;
    }
    ArrowArrayStream& stream = owner.stream;
    if (stream.release == nullptr || stream.get_schema == nullptr || stream.get_next == nullptr) {
        return fail("The table's stream is released or incomplete");
    }
    if (options.ticker_column.has_value() == options.ticker.has_value()) {
        return Result<std::vector<TickerFrame>>::failure(
            ErrorCode::InvalidArgument,
            "A table is read with either a ticker column or a ticker name, not both or neither");
    }

    SchemaOwner schema;
    if (const int code = stream.get_schema(&stream, &schema.schema); code != 0) {
        return fail(stream_error(stream, "schema", code));
    }
    TablePlan plan;
    std::string error;
    if (!plan_table(schema.schema, options, plan, error)) {
        return fail(std::move(error));
    }
    const std::int64_t columns = schema.schema.n_children;

    // One pass over the batches as they come: each row's ticker group and each group's count.
    TickerGroups groups;
    if (options.ticker) {
        const std::uint32_t group = groups.group_of(*options.ticker);
        if (group == TickerGroups::kNone) {
            return Result<std::vector<TickerFrame>>::failure(
                ErrorCode::InvalidArgument, "Ticker name '" + *options.ticker + "' is empty");
        }
    }
    std::vector<ArrayOwner> batches;
    std::vector<std::vector<std::uint32_t>> batch_groups;
    std::uint64_t total_rows = 0;
    for (;;) {
        ArrayOwner batch;
        if (const int code = stream.get_next(&stream, &batch.array); code != 0) {
            return fail(stream_error(stream, "next batch", code));
        }
        if (batch.array.release == nullptr) break;
        if (!check_batch(batch.array, plan, columns, error)) return fail(std::move(error));
        std::vector<std::uint32_t> row_group;
        if (plan.ticker_index >= 0) {
            if (!group_rows(batch.array, plan, total_rows, groups, row_group, error)) {
                return fail(std::move(error));
            }
        } else {
            row_group.assign(static_cast<std::size_t>(batch.array.length), 0);
            groups.counts[0] += static_cast<std::uint64_t>(batch.array.length);
        }
        total_rows += static_cast<std::uint64_t>(batch.array.length);
        batches.push_back(std::move(batch));
        batch_groups.push_back(std::move(row_group));
    }
    // The manifest holds the names in JSON, which is UTF-8 only.
    for (const std::string& name : groups.names) {
        if (!is_utf8(name)) {
            return fail("Ticker column '" + plan.ticker_name + "' holds a name that is not UTF-8");
        }
    }

    // Every frame at its final size, then each batch scattered into them and released.
    const std::size_t group_count = groups.names.size();
    const std::size_t value_count = plan.value_index.size();
    std::vector<TickerFrame> frames(group_count);
    for (std::size_t g = 0; g < group_count; ++g) {
        TickerFrame& out = frames[g];
        out.ticker = groups.names[g];
        const auto rows = static_cast<std::size_t>(groups.counts[g]);
        out.frame.timestamps.resize(rows);
        out.frame.column_names = plan.value_names;
        out.frame.columns.assign(value_count, std::vector<double>(rows));
        out.frame.unparseable_cells.assign(value_count, 0);
        out.frame.first_unparseable.assign(value_count, std::string());
    }
    std::vector<std::uint64_t> cursor(group_count, 0);
    std::vector<std::uint64_t> pos;
    std::vector<std::int64_t*> time_dest(group_count);
    std::vector<double*> value_dest(group_count);
    for (std::size_t g = 0; g < group_count; ++g) {
        time_dest[g] = frames[g].frame.timestamps.data();
    }
    std::uint64_t first_row = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const ArrowArray& batch = batches[b].array;
        const std::vector<std::uint32_t>& row_group = batch_groups[b];
        pos.resize(row_group.size());
        for (std::size_t i = 0; i < row_group.size(); ++i) {
            pos[i] = cursor[row_group[i]]++;
        }
        if (!scatter_dates(batch, plan, options.read, first_row, row_group.data(), pos.data(),
                           time_dest.data(), error)) {
            return fail(std::move(error));
        }
        for (std::size_t c = 0; c < value_count; ++c) {
            for (std::size_t g = 0; g < group_count; ++g) {
                value_dest[g] = frames[g].frame.columns[c].data();
            }
            const ArrowArray& column = *batch.children[plan.value_index[c]];
            scatter_numeric(plan.value_kind[c], column, batch.offset + column.offset,
                            batch.length, row_group.data(), pos.data(), value_dest.data());
        }
        first_row += static_cast<std::uint64_t>(batch.length);
        batches[b].reset();
        std::vector<std::uint32_t>().swap(batch_groups[b]);
    }
    return Result<std::vector<TickerFrame>>::success(std::move(frames));
}

} // namespace vantrel
