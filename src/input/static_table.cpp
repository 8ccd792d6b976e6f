/*
 * Reads a static per-ticker table, from CSV text or from an Arrow C stream, into a StaticTable.
 * The table holds one ticker per row, the value column names, a numeric flag per column, and
 * row-major cells (row r, column c at r × columns + c). Both readers pull the ticker column out of
 * the value columns, normalise each ticker with ticker_name_of_stem, and store numbers in the
 * shortest text that reads back the same. Both finish with check_static_table, which checks the
 * shape, the non-empty unique names and tickers, and that every non-empty numeric cell parses.
 * parse_static_number reads that text back.
 */
#include "vantrel/static_table.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "vantrel/ticker_name.hpp"
#include "vantrel_internal/arrow_decode.hpp"

namespace vantrel {

std::string static_number_text(double value) {
    // A NaN is stored as an empty cell, the same as a missing value.
    if (std::isnan(value)) {
        return {};
    }
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

bool parse_static_number(std::string_view text, double& value) {
    // These three spellings are read as a quiet NaN before from_chars runs.
    if (text == "nan" || text == "NaN" || text == "NAN") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // One leading '+' is dropped, so "+2" reads as 2; a lone "+" leaves empty text and fails.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "1.5x" fails even though "1.5" parses.
    return ec == std::errc() && end == text.data() + text.size();
}

Status check_static_table(const StaticTable& table) {
    const auto bad = [](std::string message) {
        return Status::failure(ErrorCode::InvalidArgument, "Static table: " + std::move(message));
    };
    // The checks run in order, and the first broken rule is the only one reported.
    if (table.numeric.size() != table.columns.size()) {
        return bad("one numeric flag per column is needed");
    }
    // Cells are row-major: 3 tickers and 2 columns need exactly 6 cells.
    if (table.cells.size() != table.tickers.size() * table.columns.size()) {
        return bad("one cell per row and column is needed");
    }
    std::unordered_set<std::string> seen;
    for (const std::string& column : table.columns) {
        if (column.empty()) {
            return bad("a column has no name");
        }
        if (!seen.insert(column).second) {
            return bad("column '" + column + "' appears twice");
        }
    }
    seen.clear();
    for (const std::string& ticker : table.tickers) {
        if (ticker.empty()) {
            return bad("a row has no ticker");
        }
        if (!seen.insert(ticker).second) {
            return bad("ticker '" + ticker + "' has two rows");
        }
    }
    for (std::size_t r = 0; r < table.tickers.size(); ++r) {
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            double value = 0;
            const std::string& text = table.cell(r, c);
            // Empty cells are allowed in numeric columns as missing values; text columns are never
            // parsed.
            if (table.numeric[c] != 0 && !text.empty() && !parse_static_number(text, value)) {
                return bad("column '" + table.columns[c] + "' of ticker '" + table.tickers[r] +
                           "' is not a number: '" + text + "'");
            }
        }
    }
    return Status{};
}

namespace {

// Splits one CSV record starting at `pos` into `fields` (double-quoted fields may hold commas,
// line breaks and doubled quotes); leaves `pos` after its line break.
void split_record(const std::string& text, std::size_t& pos, std::vector<std::string>& fields) {
    fields.clear();
    std::string field;
    bool quoted = false;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (quoted) {
            // Inside quotes, a doubled quote yields one quote, so "a""b" reads as a"b; any other
            // quote ends the quoted part.
            if (c == '"') {
                if (pos < text.size() && text[pos] == '"') {
                    field += '"';
                    ++pos;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            // A quote may open mid-field: a"b,c"d is the single field ab,cd.
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n') {
            break;
        } else if (c != '\r') {
            field += c;
        }
    }
    // The last field is always pushed, so a record has one more field than it has unquoted commas,
    // and an empty line gives one empty field.
    fields.push_back(std::move(field));
}

// Whether the line starting at `pos` holds nothing but white space.
bool blank_from(const std::string& text, std::size_t pos) {
    // The end of the text also counts as the end of a blank line.
    for (; pos < text.size() && text[pos] != '\n'; ++pos) {
        if (text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\r') {
            return false;
        }
    }
    return true;
}

} // namespace

Result<StaticTable> read_static_csv(const std::filesystem::path& path,
                                    const std::string& ticker_column) {
    using R = Result<StaticTable>;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A path that does not exist gives NotFound; any other open failure gives IO. The
        // error_code overload keeps exists from throwing.
        return R::failure(std::filesystem::exists(path, ec) ? ErrorCode::IO : ErrorCode::NotFound,
                          "Cannot open the static table " + path.string());
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto bad = [&path](std::string message) {
        return R::failure(ErrorCode::InputFormat,
                          "Static table " + path.string() + ": " + std::move(message));
    };
    std::size_t pos = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<std::string> header;
    split_record(text, pos, header);
    std::ptrdiff_t ticker_at = -1;
    StaticTable table;
    for (std::size_t c = 0; c < header.size(); ++c) {
        // Only the first header cell equal to ticker_column becomes the ticker; later cells with
        // that name stay value columns.
        if (header[c] == ticker_column && ticker_at < 0) {
            ticker_at = static_cast<std::ptrdiff_t>(c);
        } else {
            table.columns.push_back(header[c]);
        }
    }
    if (ticker_at < 0) {
        return bad("no ticker column '" + ticker_column + "'");
    }
    // Every column starts numeric; the scan below clears the flag of any column with a non-number
    // cell.
    table.numeric.assign(table.columns.size(), 1);
    std::vector<std::string> fields;
    std::size_t line = 1;
    while (pos < text.size()) {
        ++line;
        if (blank_from(text, pos)) {
            // Advances `pos` past the blank line's line break.
            while (pos < text.size() && text[pos++] != '\n') {
            }
            continue;
        }
        split_record(text, pos, fields);
        // The count includes the ticker field, so each row must have exactly as many fields as the
        // header.
        if (fields.size() != header.size()) {
            return bad("line " + std::to_string(line) + " has " + std::to_string(fields.size()) +
                       " fields, the header " + std::to_string(header.size()));
        }
        table.tickers.push_back(ticker_name_of_stem(fields[static_cast<std::size_t>(ticker_at)]));
        for (std::size_t c = 0; c < fields.size(); ++c) {
            if (static_cast<std::ptrdiff_t>(c) != ticker_at) {
                // Value cells are appended in header order without the ticker field, which keeps
                // the cells row-major.
                table.cells.push_back(std::move(fields[c]));
            }
        }
    }
    // A column is numeric when every cell it has is a number; its cells then take their
    // shortest form, so that "1.50" and "1.5" are one value.
    const std::size_t width = table.columns.size();
    for (std::size_t c = 0; c < width; ++c) {
        for (std::size_t r = 0; r < table.tickers.size() && table.numeric[c] != 0; ++r) {
            double value = 0;
            const std::string& cell = table.cells[r * width + c];
            // The loop stops at the first cell that is neither empty nor a number. An all-empty
            // column stays numeric.
            table.numeric[c] = cell.empty() || parse_static_number(cell, value) ? 1 : 0;
        }
        for (std::size_t r = 0; r < table.tickers.size() && table.numeric[c] != 0; ++r) {
            std::string& cell = table.cells[r * width + c];
            double value = 0;
            if (!cell.empty() && parse_static_number(cell, value)) {
                // The second pass runs only for numeric columns and rewrites each number in
                // shortest form: "1.50" and "+1.5" both become "1.5".
                cell = static_number_text(value);
            }
        }
    }
    Status checked = check_static_table(table);
    if (!checked.ok()) {
        // check_static_table prefixes its message with "Static table: ". Cutting at the first ": "
        // keeps only the reason, which `bad` then prefixes with the path.
        return bad(checked.message.substr(checked.message.find(": ") + 2));
    }
    return R::success(std::move(table));
}

// The Arrow C decoding kit, shared with the per-ticker table reader.
using namespace detail;

Result<StaticTable> read_static_arrow_stream(ArrowArrayStream* source,
                                             const std::string& ticker_column) {
    using R = Result<StaticTable>;
    detail::StreamOwner owner;
    // VANTREL_RETURN_NOT_OK returns the failure status early; from here on, `owner` holds the
    // stream.
    VANTREL_RETURN_NOT_OK(detail::take_stream(source, owner, "static table"));
    ArrowArrayStream& stream = owner.stream;
    detail::SchemaOwner schema;
    VANTREL_RETURN_NOT_OK(detail::read_schema(stream, schema));
    const ArrowSchema& top = schema.schema;
    // "+s" is the Arrow C data interface format for a struct, whose children are the table
    // columns.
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
        // The text check comes first. A dictionary-encoded field that is not text is rejected,
        // because numeric_of is tried only on fields without a dictionary.
        if (const std::optional<TickerLayout> layout = ticker_layout_of(field)) {
            plan.text = true;
            plan.layout = *layout;
        } else if (const std::optional<Numeric> number =
                       field.dictionary == nullptr ? numeric_of(field.format) : std::nullopt) {
            plan.number = *number;
        } else {
            return R::failure(ErrorCode::InputFormat, "Static table column '" + field_name(field) +
                                                          "' has type " + type_text(field) +
                                                          "; text, integers or floats are read");
        }
        // The first child named ticker_column must be text. Later children with that name become
        // value columns.
        if (ticker_at < 0 && field_name(field) == ticker_column) {
            if (!plan.text) {
                return R::failure(ErrorCode::InputFormat,
                                  "Static table ticker column '" + ticker_column + "' is not text");
            }
            ticker_at = i;
        } else {
            value_children.push_back(i);
            table.columns.push_back(field_name(field));
            // Text columns get flag 0, so check_static_table never parses their cells.
            table.numeric.push_back(plan.text ? 0 : 1);
        }
    }
    if (ticker_at < 0) {
        return R::failure(ErrorCode::InputFormat,
                          "The static table has no ticker column '" + ticker_column +
                              "' (its columns: " + columns_for_message(top) + ")");
    }
    // The text of row `row` of child `i` of a batch; empty for a null.
    const auto text_cell = [](const ArrowArray& column, const ColumnPlan& plan, std::int64_t base,
                              std::int64_t row) -> std::string {
        // A null row yields an empty cell.
        if (!is_valid(validity_of(column), base + row)) {
            return {};
        }
        if (!plan.layout.dictionary) {
            return std::string(text_at(column, plan.layout.text, base + row));
        }
        std::int64_t code = 0;
        // A failed index read, a missing dictionary or an out-of-range code also yields an empty
        // cell rather than an error.
        if (!integer_at(column.buffers[1], plan.layout.index, base + row, code) ||
            column.dictionary == nullptr || code < 0 || code >= column.dictionary->length) {
            return {};
        }
        const ArrowArray& dictionary = *column.dictionary;
        // The dictionary's own offset is added because its text buffers are addressed from their
        // start.
        return std::string(text_at(dictionary, plan.layout.text, dictionary.offset + code));
    };
    std::vector<double> numbers;
    for (;;) {
        detail::ArrayOwner batch;
        VANTREL_RETURN_NOT_OK(detail::next_batch(stream, batch));
        // A batch whose release is null marks the end of the stream in the Arrow C stream
        // protocol.
        if (batch.array.release == nullptr) break;
        const ArrowArray& array = batch.array;
        // Every batch must have as many children as the schema, since plans and column indices
        // come from the schema.
        if (array.n_children != top.n_children ||
            (array.n_children > 0 && array.children == nullptr)) {
            return R::failure(ErrorCode::InputFormat,
                              "A static table batch does not match its schema");
        }
        const std::int64_t rows = array.length;
        const auto length = static_cast<std::uint64_t>(rows);
        for (std::int64_t i = 0; i < top.n_children; ++i) {
            const ArrowArray& column = *array.children[i];
            const ColumnPlan& plan = plans[static_cast<std::size_t>(i)];
            // Dictionary text needs the index buffers plus the dictionary's text buffers; plain
            // text needs its text buffers; numbers need the fixed buffers.
            const bool complete =
                plan.text ? (plan.layout.dictionary
                                 ? has_fixed_buffers(column) && column.dictionary != nullptr &&
                                       has_text_buffers(*column.dictionary, plan.layout.text)
                                 : has_text_buffers(column, plan.layout.text))
                          : has_fixed_buffers(column);
            // The child must cover the batch's offset plus its rows. A zero-row batch skips the
            // buffer check.
            if (column.length < array.offset + rows || (rows > 0 && !complete)) {
                return R::failure(ErrorCode::InputFormat, "Static table column '" +
                                                              field_name(*top.children[i]) +
                                                              "' lacks its buffers");
            }
        }
        const std::size_t first_cell = table.cells.size();
        // The new rows take `length` × width cells; row r of this batch, value column c, lands at
        // first_cell + r × width + c.
        table.cells.resize(first_cell + length * table.columns.size());
        const ArrowArray& tickers = *array.children[ticker_at];
        for (std::int64_t r = 0; r < rows; ++r) {
            table.tickers.push_back(
                ticker_name_of_stem(text_cell(tickers, plans[static_cast<std::size_t>(ticker_at)],
                                              array.offset + tickers.offset, r)));
        }
        for (std::size_t c = 0; c < value_children.size(); ++c) {
            const std::int64_t i = value_children[c];
            const ArrowArray& column = *array.children[i];
            const ColumnPlan& plan = plans[static_cast<std::size_t>(i)];
            const std::int64_t base = array.offset + column.offset;
            if (!plan.text) {
                numbers.resize(length);
                // Reads the `length` rows from `base` in order; the index map is the identity.
                // Values then pass through static_number_text, so a NaN becomes an empty cell.
                gather_numeric(
                    plan.number, column, base, length,
                    [](std::uint64_t k) { return static_cast<std::int64_t>(k); }, numbers.data());
            }
            for (std::int64_t r = 0; r < rows; ++r) {
                table.cells[first_cell + static_cast<std::size_t>(r) * table.columns.size() + c] =
                    plan.text ? text_cell(column, plan, base, r)
                              : static_number_text(numbers[static_cast<std::size_t>(r)]);
            }
        }
    }
    if (Status checked = check_static_table(table); !checked.ok()) {
        // The "Static table: " prefix from check_static_table is kept, and the error code becomes
        // InputFormat.
        return R::failure(ErrorCode::InputFormat, std::move(checked.message));
    }
    return R::success(std::move(table));
}

} // namespace vantrel
