#include "vantrel/table_source.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantrel/listing.hpp"
#include "vantrel/static_table.hpp"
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
            }
            group = it->second;
        }
        by_raw_.emplace(std::string(raw), group);
        return group;
    }

    std::vector<std::string> names;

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
    // A column the build reads that the table holds twice: nothing tells which one is meant.
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(schema.n_children));
    for (std::int64_t i = 0; i < schema.n_children; ++i)
        names.push_back(field_name(*schema.children[i]));
    std::vector<std::string> used = options.read.used_columns;
    if (options.ticker_column) used.push_back(*options.ticker_column);
    if (std::string repeated = duplicate_column_message(names, plan.date_name, used, "table");
        !repeated.empty()) {
        error = std::move(repeated);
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

// Where a ticker's rows lie in one batch: `count` rows, [first, first + count) of the batch
// when `contiguous`, else the batch rows listed at [first, first + count) of the ticker's list.
struct Segment {
    std::uint32_t batch = 0;
    bool contiguous = false;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

struct TickerRows {
    std::vector<Segment> segments;
    std::vector<std::uint32_t> rows;
    std::uint64_t count = 0;

    void add(std::uint32_t batch, std::uint32_t row) {
        if (segments.empty() || segments.back().batch != batch) {
            segments.push_back(Segment{batch, false, rows.size(), 0});
        }
        rows.push_back(row);
        ++segments.back().count;
        ++count;
    }
};

// Adds each row of batch `b` to the rows of its ticker; the message of a null or empty ticker
// in `error` otherwise. `first_row` is the batch's first row in the table.
bool group_rows(const ArrowArray& batch, std::uint32_t b, const TablePlan& plan,
                std::uint64_t first_row, TickerGroups& groups, std::vector<TickerRows>& tickers,
                std::string& error) {
    const std::int64_t rows = batch.length;
    const ArrowArray& column = *batch.children[plan.ticker_index];
    const std::int64_t start = batch.offset + column.offset;
    const std::uint8_t* validity = validity_of(column);
    const auto bad_row = [&](std::int64_t i, const char* what) {
        error = "Ticker column '" + plan.ticker_name + "' " + what + " at row " +
                std::to_string(first_row + static_cast<std::uint64_t>(i));
        return false;
    };
    const auto rows_of = [&](std::uint32_t group) -> TickerRows& {
        if (group >= tickers.size()) tickers.resize(group + 1);
        return tickers[group];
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
            rows_of(group).add(b, static_cast<std::uint32_t>(i));
        }
        return true;
    }
    // Long tables often hold each ticker's rows together: a row with the previous row's text
    // joins its ticker without a look-up.
    std::string_view previous;
    TickerRows* current = nullptr;
    for (std::int64_t i = 0; i < rows; ++i) {
        if (!is_valid(validity, start + i)) return bad_row(i, "is null");
        const std::string_view raw = text_at(column, plan.ticker.text, start + i);
        if (current == nullptr || raw != previous) {
            const std::uint32_t group = groups.group_of(raw);
            if (group == TickerGroups::kNone) return bad_row(i, "holds no ticker name");
            current = &rows_of(group);
            previous = raw;
        }
        current->add(b, static_cast<std::uint32_t>(i));
    }
    return true;
}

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
    case Numeric::Int8: gather_values<std::int8_t>(array, base, count, row_of, out, cast); break;
    case Numeric::UInt8: gather_values<std::uint8_t>(array, base, count, row_of, out, cast); break;
    case Numeric::Int16: gather_values<std::int16_t>(array, base, count, row_of, out, cast); break;
    case Numeric::UInt16: gather_values<std::uint16_t>(array, base, count, row_of, out, cast); break;
    case Numeric::Int32: gather_values<std::int32_t>(array, base, count, row_of, out, cast); break;
    case Numeric::UInt32: gather_values<std::uint32_t>(array, base, count, row_of, out, cast); break;
    case Numeric::Int64: gather_values<std::int64_t>(array, base, count, row_of, out, cast); break;
    case Numeric::UInt64: gather_values<std::uint64_t>(array, base, count, row_of, out, cast); break;
    case Numeric::Half:
        gather_values<std::uint16_t>(array, base, count, row_of, out, half_to_double);
        break;
    case Numeric::Float: gather_values<float>(array, base, count, row_of, out, cast); break;
    case Numeric::Double: gather_values<double>(array, base, count, row_of, out, cast); break;
    }
}

// Copies the date column's rows row_of(0 .. count) as nanoseconds into out[0 .. count); the
// message of a null, unreadable or out-of-range date in `error` otherwise. `first_row` is the
// batch's first row in the table.
template <class RowOf>
bool gather_dates(const ArrowArray& column, std::int64_t base, std::uint64_t count, RowOf row_of,
                  const TablePlan& plan, const CsvReadOptions& read, std::uint64_t first_row,
                  std::int64_t* out, std::string& error) {
    const std::uint8_t* validity = validity_of(column);
    const auto row_text = [&](std::int64_t row) {
        return std::to_string(first_row + static_cast<std::uint64_t>(row));
    };
    if (plan.date.kind == DateLayout::Kind::Text) {
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::int64_t row = row_of(k);
            if (!is_valid(validity, base + row)) {
                error = "Date column '" + plan.date_name + "' is null at row " + row_text(row);
                return false;
            }
            // The same steps as a CSV date cell: trimmed, then the layout or the usual forms.
            const std::string_view cell = detail::trim(text_at(column, plan.date.text, base + row));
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
                        row_text(row) + " of column '" + plan.date_name + "'";
                return false;
            }
            out[k] = *timestamp;
        }
        return true;
    }
    const void* data = column.buffers[1];
    const bool epoch = plan.date.kind == DateLayout::Kind::Epoch;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t row = row_of(k);
        if (!is_valid(validity, base + row)) {
            error = "Date column '" + plan.date_name + "' is null at row " + row_text(row);
            return false;
        }
        std::int64_t value = 0;
        bool ok = integer_at(data, plan.date.numeric, base + row, value);
        if (ok && epoch) {
            out[k] = detail::scale_epoch_integer(value);
        } else if (ok) {
            ok = !__builtin_mul_overflow(value, plan.date.unit_ns, &out[k]);
        }
        if (!ok) {
            error = "Date column '" + plan.date_name + "' holds a time out of range at row " +
                    row_text(row);
            return false;
        }
    }
    return true;
}

} // namespace

struct TableRows::State {
    // Declared in release order reversed: the batches go first, then the schema, then the
    // stream that made them.
    StreamOwner stream;
    SchemaOwner schema;
    TablePlan plan;
    CsvReadOptions read;
    std::vector<ArrayOwner> batches;
    // Each batch's first row in the table, for messages.
    std::vector<std::uint64_t> first_row;
    std::vector<std::string> names;
    std::vector<TickerRows> tickers;
};

TableRows::TableRows() = default;
TableRows::~TableRows() = default;
TableRows::TableRows(TableRows&& other) noexcept = default;
TableRows& TableRows::operator=(TableRows&& other) noexcept = default;

const std::vector<std::string>& TableRows::tickers() const {
    static const std::vector<std::string> none;
    return state_ ? state_->names : none;
}

std::uint64_t TableRows::row_count(std::size_t ticker) const {
    return state_->tickers[ticker].count;
}

bool TableRows::fill_frame(std::size_t ticker, CsvFrame& frame, std::string& error) const {
    const State& state = *state_;
    const TablePlan& plan = state.plan;
    const TickerRows& rows = state.tickers[ticker];
    const std::size_t value_count = plan.value_index.size();
    const auto row_count = static_cast<std::size_t>(rows.count);
    frame = CsvFrame{};
    frame.timestamps.resize(row_count);
    frame.column_names = plan.value_names;
    frame.columns.resize(value_count);
    for (std::vector<double>& column : frame.columns) {
        column.resize(row_count);
    }
    frame.unparseable_cells.assign(value_count, 0);
    frame.first_unparseable.assign(value_count, std::string());
    frame.first_unparseable_row.assign(value_count, 0);
    std::uint64_t written = 0;
    for (const Segment& segment : rows.segments) {
        const ArrowArray& batch = state.batches[segment.batch].array;
        // One segment's rows, column by column: contiguous rows or the listed ones.
        const auto copy = [&](auto row_of) {
            const ArrowArray& dates = *batch.children[plan.date_index];
            if (!gather_dates(dates, batch.offset + dates.offset, segment.count, row_of, plan,
                              state.read, state.first_row[segment.batch],
                              frame.timestamps.data() + written, error)) {
                return false;
            }
            for (std::size_t c = 0; c < value_count; ++c) {
                const ArrowArray& column = *batch.children[plan.value_index[c]];
                gather_numeric(plan.value_kind[c], column, batch.offset + column.offset,
                               segment.count, row_of, frame.columns[c].data() + written);
            }
            return true;
        };
        const bool ok =
            segment.contiguous
                ? copy([first = static_cast<std::int64_t>(segment.first)](std::uint64_t k) {
                      return first + static_cast<std::int64_t>(k);
                  })
                : copy([listed = rows.rows.data() + segment.first](std::uint64_t k) {
                      return static_cast<std::int64_t>(listed[k]);
                  });
        if (!ok) {
            return false;
        }
        written += segment.count;
    }
    return true;
}

Result<TableRows> open_arrow_stream(ArrowArrayStream* source, const TableReadOptions& options) {
    const auto fail = [](ErrorCode code, std::string message) {
        return Result<TableRows>::failure(code, std::move(message));
    };
    auto state = std::make_unique<TableRows::State>();
    if (source != nullptr) {
        state->stream.stream = *source;
        source->release = nullptr;
    }
    ArrowArrayStream& stream = state->stream.stream;
    if (stream.release == nullptr || stream.get_schema == nullptr || stream.get_next == nullptr) {
        return fail(ErrorCode::InputFormat, "The table's stream is released or incomplete");
    }
    if (options.ticker_column.has_value() == options.ticker.has_value()) {
        return fail(ErrorCode::InvalidArgument,
                    "A table is read with either a ticker column or a ticker name, not both or "
                    "neither");
    }
    if (const int code = stream.get_schema(&stream, &state->schema.schema); code != 0) {
        return fail(ErrorCode::InputFormat, stream_error(stream, "schema", code));
    }
    TablePlan& plan = state->plan;
    std::string error;
    if (!plan_table(state->schema.schema, options, plan, error)) {
        return fail(ErrorCode::InputFormat, std::move(error));
    }
    state->read = options.read;
    const std::int64_t columns = state->schema.schema.n_children;

    // One pass over the batches as they come: each row joins its ticker's rows.
    TickerGroups groups;
    if (options.ticker) {
        if (groups.group_of(*options.ticker) == TickerGroups::kNone) {
            return fail(ErrorCode::InvalidArgument,
                        "Ticker name '" + *options.ticker + "' is empty");
        }
        state->tickers.resize(1);
    }
    std::uint64_t total_rows = 0;
    for (;;) {
        ArrayOwner batch;
        if (const int code = stream.get_next(&stream, &batch.array); code != 0) {
            return fail(ErrorCode::InputFormat, stream_error(stream, "next batch", code));
        }
        if (batch.array.release == nullptr) break;
        if (!check_batch(batch.array, plan, columns, error)) {
            return fail(ErrorCode::InputFormat, std::move(error));
        }
        if (batch.array.length > std::numeric_limits<std::uint32_t>::max() ||
            state->batches.size() >= std::numeric_limits<std::uint32_t>::max()) {
            return fail(ErrorCode::InputFormat, "The table's batches are too long or too many");
        }
        const auto index = static_cast<std::uint32_t>(state->batches.size());
        if (plan.ticker_index >= 0) {
            if (!group_rows(batch.array, index, plan, total_rows, groups, state->tickers, error)) {
                return fail(ErrorCode::InputFormat, std::move(error));
            }
        } else if (batch.array.length > 0) {
            const auto length = static_cast<std::uint64_t>(batch.array.length);
            state->tickers[0].segments.push_back(Segment{index, true, 0, length});
            state->tickers[0].count += length;
        }
        state->first_row.push_back(total_rows);
        total_rows += static_cast<std::uint64_t>(batch.array.length);
        state->batches.push_back(std::move(batch));
    }
    // The manifest holds the names in JSON, which is UTF-8 only.
    for (const std::string& name : groups.names) {
        if (!is_utf8(name)) {
            return fail(ErrorCode::InputFormat,
                        "Ticker column '" + plan.ticker_name + "' holds a name that is not UTF-8");
        }
    }
    state->names = std::move(groups.names);
    state->tickers.resize(state->names.size());
    TableRows rows;
    rows.state_ = std::move(state);
    return Result<TableRows>::success(std::move(rows));
}

Result<std::vector<TickerFrame>> read_arrow_stream(ArrowArrayStream* stream,
                                                   const TableReadOptions& options) {
    Result<TableRows> rows = open_arrow_stream(stream, options);
    if (!rows.is_ok()) {
        return Result<std::vector<TickerFrame>>::failure(std::move(rows.status));
    }
    const TableRows& table = *rows.value;
    std::vector<TickerFrame> frames(table.tickers().size());
    std::string error;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].ticker = table.tickers()[i];
        if (!table.fill_frame(i, frames[i].frame, error)) {
            return Result<std::vector<TickerFrame>>::failure(ErrorCode::InputFormat,
                                                             std::move(error));
        }
    }
    return Result<std::vector<TickerFrame>>::success(std::move(frames));
}

Result<StaticTable> read_static_arrow_stream(ArrowArrayStream* source,
                                             const std::string& ticker_column) {
    using R = Result<StaticTable>;
    StreamOwner owner;
    if (source != nullptr) {
        owner.stream = *source;
        source->release = nullptr;
    }
    ArrowArrayStream& stream = owner.stream;
    if (stream.release == nullptr || stream.get_schema == nullptr || stream.get_next == nullptr) {
        return R::failure(ErrorCode::InputFormat, "The static table's stream is released or incomplete");
    }
    SchemaOwner schema;
    if (const int code = stream.get_schema(&stream, &schema.schema); code != 0) {
        return R::failure(ErrorCode::InputFormat, stream_error(stream, "schema", code));
    }
    const ArrowSchema& top = schema.schema;
    if (top.format == nullptr || std::string_view(top.format) != "+s") {
        return R::failure(ErrorCode::InputFormat, "The static table is not a table of columns");
    }
    // Per child: text (plain or dictionary-encoded) or a number type.
    struct ColumnPlan {
        bool text = false;
        TickerLayout layout;
        Numeric number = Numeric::Double;
    };
    std::vector<ColumnPlan> plans(static_cast<std::size_t>(top.n_children));
    std::int64_t ticker_at = -1;
    StaticTable table;
    std::vector<std::int64_t> value_children;
    for (std::int64_t i = 0; i < top.n_children; ++i) {
        const ArrowSchema& field = *top.children[i];
        ColumnPlan& plan = plans[static_cast<std::size_t>(i)];
        if (const std::optional<TickerLayout> layout = ticker_layout_of(field)) {
            plan.text = true;
            plan.layout = *layout;
        } else if (const std::optional<Numeric> number =
                       field.dictionary == nullptr ? numeric_of(field.format) : std::nullopt) {
            plan.number = *number;
        } else {
            return R::failure(ErrorCode::InputFormat,
                              "Static table column '" + field_name(field) + "' has type " +
                                  type_text(field) + "; text, integers or floats are read");
        }
        if (ticker_at < 0 && field_name(field) == ticker_column) {
            if (!plan.text) {
                return R::failure(ErrorCode::InputFormat,
                                  "Static table ticker column '" + ticker_column + "' is not text");
            }
            ticker_at = i;
        } else {
            value_children.push_back(i);
            table.columns.push_back(field_name(field));
            table.numeric.push_back(plan.text ? 0 : 1);
        }
    }
    if (ticker_at < 0) {
        return R::failure(ErrorCode::InputFormat, "The static table has no ticker column '" +
                                                      ticker_column + "' (its columns: " +
                                                      columns_for_message(top) + ")");
    }
    // The text of row `row` of child `i` of a batch; empty for a null.
    const auto text_cell = [](const ArrowArray& column, const ColumnPlan& plan, std::int64_t base,
                              std::int64_t row) -> std::string {
        if (!is_valid(validity_of(column), base + row)) {
            return {};
        }
        if (!plan.layout.dictionary) {
            return std::string(text_at(column, plan.layout.text, base + row));
        }
        std::int64_t code = 0;
        if (!integer_at(column.buffers[1], plan.layout.index, base + row, code) ||
            column.dictionary == nullptr || code < 0 || code >= column.dictionary->length) {
            return {};
        }
        const ArrowArray& dictionary = *column.dictionary;
        return std::string(text_at(dictionary, plan.layout.text, dictionary.offset + code));
    };
    std::vector<double> numbers;
    for (;;) {
        ArrayOwner batch;
        if (const int code = stream.get_next(&stream, &batch.array); code != 0) {
            return R::failure(ErrorCode::InputFormat, stream_error(stream, "next batch", code));
        }
        if (batch.array.release == nullptr) break;
        const ArrowArray& array = batch.array;
        if (array.n_children != top.n_children || (array.n_children > 0 && array.children == nullptr)) {
            return R::failure(ErrorCode::InputFormat, "A static table batch does not match its schema");
        }
        const std::int64_t rows = array.length;
        const auto length = static_cast<std::uint64_t>(rows);
        for (std::int64_t i = 0; i < top.n_children; ++i) {
            const ArrowArray& column = *array.children[i];
            const ColumnPlan& plan = plans[static_cast<std::size_t>(i)];
            const bool complete = plan.text ? (plan.layout.dictionary
                                                   ? has_fixed_buffers(column) &&
                                                         column.dictionary != nullptr &&
                                                         has_text_buffers(*column.dictionary,
                                                                          plan.layout.text)
                                                   : has_text_buffers(column, plan.layout.text))
                                            : has_fixed_buffers(column);
            if (column.length < array.offset + rows || (rows > 0 && !complete)) {
                return R::failure(ErrorCode::InputFormat, "Static table column '" +
                                                              field_name(*top.children[i]) +
                                                              "' lacks its buffers");
            }
        }
        const std::size_t first_cell = table.cells.size();
        table.cells.resize(first_cell + length * table.columns.size());
        const ArrowArray& tickers = *array.children[ticker_at];
        for (std::int64_t r = 0; r < rows; ++r) {
            table.tickers.push_back(ticker_name_of_stem(
                text_cell(tickers, plans[static_cast<std::size_t>(ticker_at)],
                          array.offset + tickers.offset, r)));
        }
        for (std::size_t c = 0; c < value_children.size(); ++c) {
            const std::int64_t i = value_children[c];
            const ArrowArray& column = *array.children[i];
            const ColumnPlan& plan = plans[static_cast<std::size_t>(i)];
            const std::int64_t base = array.offset + column.offset;
            if (!plan.text) {
                numbers.resize(length);
                gather_numeric(plan.number, column, base, length,
                               [](std::uint64_t k) { return static_cast<std::int64_t>(k); },
                               numbers.data());
            }
            for (std::int64_t r = 0; r < rows; ++r) {
                table.cells[first_cell + static_cast<std::size_t>(r) * table.columns.size() + c] =
                    plan.text ? text_cell(column, plan, base, r)
                              : static_number_text(numbers[static_cast<std::size_t>(r)]);
            }
        }
    }
    Status checked = check_static_table(table);
    if (!checked.ok()) {
        return R::failure(ErrorCode::InputFormat, std::move(checked.message));
    }
    return R::success(std::move(table));
}

} // namespace vantrel
