/*
 * Reads an Arrow C stream of record batches into per-ticker frames of nanosecond timestamps and
 * double columns. open_arrow_stream takes the stream, plans the schema with plan_table, then pulls
 * each batch, checks it with check_batch and records where each ticker's rows lie; the batches
 * stay owned by TableRows::State. fill_frame later walks one ticker's segments and copies its
 * dates and values into a CsvFrame, batch by batch. Exactly one of a ticker column or a fixed
 * ticker name must be given; with a fixed name every row belongs to the single ticker.
 * read_arrow_stream runs both steps for every ticker in first-seen order.
 */
#include "vantrel/table_source.hpp"

#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantrel/listing.hpp"
#include "vantrel/ticker_name.hpp"
#include "vantrel_internal/arrow_decode.hpp"
#include "vantrel_internal/input_detail.hpp"

namespace vantrel {

using namespace detail;

namespace {

// Every schema and batch problem in this file is reported with this code.
Status input_format(std::string message) {
    return Status::failure(ErrorCode::InputFormat, std::move(message));
}

// With is_transparent and std::equal_to<>, by_raw_ can be searched with a string_view, so a cache
// hit builds no std::string.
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
    // Marks a raw text that has no group; real groups are indices into `names`.
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // The group of `raw`, or kNone when its normalised name is empty.
    std::uint32_t group_of(std::string_view raw) {
        // Raw texts whose name came out empty are cached too, so they also hit here and return
        // kNone.
        if (const auto it = by_raw_.find(raw); it != by_raw_.end()) return it->second;
        // Normalising strips whitespace and upper-cases, so " aapl" gives "AAPL".
        std::string name = ticker_name_of_stem(raw);
        std::uint32_t group = kNone;
        if (!name.empty()) {
            // An existing name keeps its first index: "aapl" then "AAPL " both give group 0, and
            // only the first adds to `names`.
            const auto [it, inserted] =
                by_name_.emplace(std::move(name), static_cast<std::uint32_t>(names.size()));
            if (inserted) {
                // names[g] is group g's name, in order of first sight.
                names.push_back(it->first);
            }
            group = it->second;
        }
        // Cached even when the group is kNone, so a repeated empty-named text is not normalised
        // again.
        by_raw_.emplace(std::string(raw), group);
        return group;
    }

    // Public so open_arrow_stream can move the names out once every batch has been read.
    std::vector<std::string> names;

private:
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> by_raw_;
    std::unordered_map<std::string, std::uint32_t> by_name_;
};

// Everything the read keeps about the schema.
struct TablePlan {
    // -1 until the column is found; plan_table fails if it stays -1.
    std::int64_t date_index = -1;
    DateLayout date;
    std::string date_name;
    // Stays -1 when the table is read with a fixed ticker name, which the later code tests for.
    std::int64_t ticker_index = -1;
    TickerLayout ticker;
    std::string ticker_name;
    // The value columns: their child index, type and name, in schema order.
    std::vector<std::int64_t> value_index;
    std::vector<Numeric> value_kind;
    std::vector<std::string> value_names;
};

// Finds the date, ticker and value columns of `schema`; InputFormat with the first problem
// otherwise.
Status plan_table(const ArrowSchema& schema, const TableReadOptions& options, TablePlan& plan) {
    // A record-batch stream's schema is a struct, whose Arrow C format string is "+s"; a null
    // format fails the same way.
    if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
        return input_format("The table's stream does not hold record batches (schema type " +
                            std::string(schema.format != nullptr ? schema.format : "") + ")");
    }
    // With no configured date column, a column named "Date" is looked for.
    plan.date_name = options.read.date_column.value_or("Date");
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const std::string name = field_name(*schema.children[i]);
        // The first matching column wins, and the else-if means a column matching both names is
        // taken as the date.
        if (plan.date_index < 0 && name == plan.date_name) {
            plan.date_index = i;
        } else if (options.ticker_column && plan.ticker_index < 0 &&
                   name == *options.ticker_column) {
            plan.ticker_index = i;
        }
    }
    if (plan.date_index < 0) {
        return input_format("Date column '" + plan.date_name +
                            "' not found in table (columns: " + columns_for_message(schema) + ")");
    }
    if (options.ticker_column && plan.ticker_index < 0) {
        return input_format("Ticker column '" + *options.ticker_column +
                            "' not found in table (columns: " + columns_for_message(schema) + ")");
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
        return input_format(std::move(repeated));
    }
    const ArrowSchema& date_field = *schema.children[plan.date_index];
    std::optional<DateLayout> date;
    // Dictionary-encoded dates are refused: `date` stays empty and the check below fails.
    if (date_field.dictionary == nullptr) date = date_layout_of(date_field.format);
    if (!date) {
        return input_format("Date column '" + plan.date_name + "' has unsupported type " +
                            type_text(date_field) +
                            " (dates take timestamps, date32, date64, integer epochs or text)");
    }
    plan.date = *date;
    if (plan.ticker_index >= 0) {
        plan.ticker_name = *options.ticker_column;
        const std::optional<TickerLayout> ticker =
            ticker_layout_of(*schema.children[plan.ticker_index]);
        if (!ticker) {
            return input_format("Ticker column '" + plan.ticker_name + "' has unsupported type " +
                                type_text(*schema.children[plan.ticker_index]) +
                                " (tickers take text or dictionary-encoded text)");
        }
        plan.ticker = *ticker;
    }
    // Every column other than date and ticker becomes a value column, so any non-numeric extra
    // column fails the whole read.
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        if (i == plan.date_index || i == plan.ticker_index) continue;
        const ArrowSchema& field = *schema.children[i];
        std::optional<Numeric> kind;
        if (field.dictionary == nullptr) kind = numeric_of(field.format);
        if (!kind) {
            return input_format("Column '" + field_name(field) + "' has unsupported type " +
                                type_text(field) +
                                " (value columns take integer and floating-point types)");
        }
        plan.value_index.push_back(i);
        plan.value_kind.push_back(*kind);
        plan.value_names.push_back(field_name(field));
    }
    return {};
}

// Whether a batch's child arrays have the buffers the plan reads.
Status check_batch(const ArrowArray& batch, const TablePlan& plan, std::int64_t columns) {
    const auto bad = [](const std::string& what) {
        return input_format("The table's stream gave a malformed batch: " + what);
    };
    // The batch must have exactly the schema's column count, and a non-null child list whenever it
    // has columns.
    if (batch.n_children != columns || (columns > 0 && batch.children == nullptr)) {
        return bad("it has " + std::to_string(batch.n_children) + " columns, the schema " +
                   std::to_string(columns));
    }
    for (std::int64_t i = 0; i < columns; ++i) {
        const ArrowArray* child = batch.children[i];
        // Each child must cover the batch's rows offset by the batch's own offset.
        if (child == nullptr || child->length < batch.offset + batch.length) {
            return bad("column " + std::to_string(i) + " is shorter than the batch");
        }
    }
    const ArrowArray& date = *batch.children[plan.date_index];
    // Text dates need the text buffers for their layout; every other date layout reads a
    // fixed-width buffer.
    if (plan.date.kind == DateLayout::Kind::Text ? !has_text_buffers(date, plan.date.text)
                                                  : !has_fixed_buffers(date)) {
        return bad("the date column lacks its buffers");
    }
    if (plan.ticker_index >= 0) {
        const ArrowArray& ticker = *batch.children[plan.ticker_index];
        // A dictionary-encoded ticker needs its index buffer plus a dictionary holding text
        // buffers; plain text needs only the text buffers.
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
    return {};
}

// Where a ticker's rows lie in one batch: `count` rows, [first, first + count) of the batch
// when `contiguous`, else the batch rows listed at [first, first + count) of the ticker's list.
struct Segment {
    std::uint32_t batch = 0;
    bool contiguous = false;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// One ticker's rows across the table: segments in batch order, the listed batch rows of
// non-contiguous segments in `rows`, and the total in `count`.
struct TickerRows {
    std::vector<Segment> segments;
    std::vector<std::uint32_t> rows;
    std::uint64_t count = 0;

    // A new segment opens only when the batch changes, so a ticker's rows spread through one batch
    // share a segment. Example: add(0,5), add(0,7), add(1,2) gives segments {0,first 0,count 2}
    // and {1,first 2,count 1}, rows [5,7,2], count 3.
    void add(std::uint32_t batch, std::uint32_t row) {
        if (segments.empty() || segments.back().batch != batch) {
            segments.push_back(Segment{batch, false, rows.size(), 0});
        }
        rows.push_back(row);
        ++segments.back().count;
        ++count;
    }
};

// Adds each row of batch `b` to the rows of its ticker; InputFormat naming a null or empty
// ticker otherwise. `first_row` is the batch's first row in the table.
Status group_rows(const ArrowArray& batch, std::uint32_t b, const TablePlan& plan,
                  std::uint64_t first_row, TickerGroups& groups, std::vector<TickerRows>& tickers) {
    // `i` below is batch-relative; `start` adds the batch and column offsets to reach buffer
    // slots.
    const std::int64_t rows = batch.length;
    const ArrowArray& column = *batch.children[plan.ticker_index];
    const std::int64_t start = batch.offset + column.offset;
    const std::uint8_t* validity = validity_of(column);
    const auto bad_row = [&](std::int64_t i, const char* what) {
        return input_format("Ticker column '" + plan.ticker_name + "' " + what + " at row " +
                            std::to_string(first_row + static_cast<std::uint64_t>(i)));
    };
    // Groups are numbered as first seen, so `tickers` grows to reach a new group; groups made from
    // dictionary entries that no row uses get an empty TickerRows.
    const auto rows_of = [&](std::uint32_t group) -> TickerRows& {
        if (group >= tickers.size()) tickers.resize(group + 1);
        return tickers[group];
    };
    if (plan.ticker.dictionary) {
        // The dictionary's entries are normalised once each, the rows only look theirs up.
        const ArrowArray& dictionary = *column.dictionary;
        const std::uint8_t* dictionary_validity = validity_of(dictionary);
        // Null entries and entries whose name is empty map to kNone, and fail only if a row uses
        // them.
        std::vector<std::uint32_t> entry_group(static_cast<std::size_t>(dictionary.length));
        for (std::int64_t k = 0; k < dictionary.length; ++k) {
            const std::int64_t slot = dictionary.offset + k;
            entry_group[static_cast<std::size_t>(k)] =
                is_valid(dictionary_validity, slot)
                    ? groups.group_of(text_at(dictionary, plan.ticker.text, slot))
                    : TickerGroups::kNone;
        }
        for (std::int64_t i = 0; i < rows; ++i) {
            // A null ticker fails the whole read, naming its row in the table.
            if (!is_valid(validity, start + i)) return bad_row(i, "is null");
            std::int64_t index = 0;
            // The index is read at the index type recorded in the plan and must fall in [0,
            // dictionary length).
            if (!integer_at(column.buffers[1], plan.ticker.index, start + i, index) || index < 0 ||
                index >= dictionary.length) {
                return bad_row(i, "has a dictionary index out of range");
            }
            const std::uint32_t group = entry_group[static_cast<std::size_t>(index)];
            if (group == TickerGroups::kNone) return bad_row(i, "holds no ticker name");
            rows_of(group).add(b, static_cast<std::uint32_t>(i));
        }
        return {};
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
            // `current` is taken again after each look-up, so a resize inside rows_of never leaves
            // it pointing into the old vector.
            current = &rows_of(group);
            previous = raw;
        }
        current->add(b, static_cast<std::uint32_t>(i));
    }
    return {};
}

// Copies the date column's rows row_of(0 .. count) as nanoseconds into out[0 .. count);
// InputFormat naming a null, unreadable or out-of-range date otherwise. `first_row` is the
// batch's first row in the table.
template <class RowOf>
Status gather_dates(const ArrowArray& column, std::int64_t base, std::uint64_t count, RowOf row_of,
                    const TablePlan& plan, const CsvReadOptions& read, std::uint64_t first_row,
                    std::int64_t* out) {
    const std::uint8_t* validity = validity_of(column);
    const auto row_text = [&](std::int64_t row) {
        return std::to_string(first_row + static_cast<std::uint64_t>(row));
    };
    if (plan.date.kind == DateLayout::Kind::Text) {
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::int64_t row = row_of(k);
            if (!is_valid(validity, base + row)) {
                return input_format("Date column '" + plan.date_name + "' is null at row " +
                                    row_text(row));
            }
            // The same steps as a CSV date cell: trimmed, then the layout or the usual forms.
            const std::string_view cell = detail::trim(text_at(column, plan.date.text, base + row));
            std::optional<std::int64_t> timestamp;
            // With a configured date format only that format is tried; the fast and reference
            // parsers are skipped.
            if (read.date_format) {
                timestamp = parse_date_with_format(cell, *read.date_format);
            } else {
                bool handled = false;
                // The fast parser sets `handled` to false for forms it does not take, and then the
                // reference parser decides.
                timestamp = detail::parse_date_to_ns_fast(cell, handled);
                if (!handled) timestamp = detail::parse_date_to_ns_reference(cell);
            }
            if (!timestamp) {
                return input_format("Failed to parse Date cell: '" + std::string(cell) +
                                    "' at row " + row_text(row) + " of column '" + plan.date_name +
                                    "'");
            }
            out[k] = *timestamp;
        }
        return {};
    }
    const void* data = column.buffers[1];
    // Integer epochs go through scale_epoch_integer; timestamps and date32/date64 are multiplied
    // by their unit in nanoseconds.
    const bool epoch = plan.date.kind == DateLayout::Kind::Epoch;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::int64_t row = row_of(k);
        if (!is_valid(validity, base + row)) {
            return input_format("Date column '" + plan.date_name + "' is null at row " +
                                row_text(row));
        }
        std::int64_t value = 0;
        bool ok = integer_at(data, plan.date.numeric, base + row, value);
        if (ok && epoch) {
            out[k] = detail::scale_epoch_integer(value);
        } else if (ok) {
            // Overflow of value times unit_ns is reported as an out-of-range time. Example: a
            // value of 3 with a unit_ns of 1000 gives 3000.
            ok = !__builtin_mul_overflow(value, plan.date.unit_ns, &out[k]);
        }
        if (!ok) {
            return input_format("Date column '" + plan.date_name +
                                "' holds a time out of range at row " + row_text(row));
        }
    }
    return {};
}

} // namespace

// Holds everything fill_frame needs after the stream is read, so the batches' buffers stay alive
// for as long as the TableRows does.
struct TableRows::State {
    // Declared in release order reversed: the batches go first, then the schema, then the
    // stream that made them.
    StreamOwner stream;
    SchemaOwner schema;
    TablePlan plan;
    // A copy of the read options, since fill_frame parses text dates long after open_arrow_stream
    // returns.
    CsvReadOptions read;
    std::vector<ArrayOwner> batches;
    // Each batch's first row in the table, for messages.
    std::vector<std::uint64_t> first_row;
    // names[i] and tickers[i] describe the same ticker.
    std::vector<std::string> names;
    std::vector<TickerRows> tickers;
};

TableRows::TableRows() = default;
TableRows::~TableRows() = default;
TableRows::TableRows(TableRows&& other) noexcept = default;
TableRows& TableRows::operator=(TableRows&& other) noexcept = default;

// A default-built or moved-from TableRows has no state and reports no tickers.
const std::vector<std::string>& TableRows::tickers() const {
    static const std::vector<std::string> none;
    return state_ ? state_->names : none;
}

// No bounds check: the state must exist and `ticker` must be below tickers().size().
std::uint64_t TableRows::row_count(std::size_t ticker) const {
    return state_->tickers[ticker].count;
}

// Replaces `frame` wholly and sizes every column to the ticker's row count, then fills it segment
// by segment at the running offset `written`. A failing date returns with the frame only partly
// filled.
Status TableRows::fill_frame(std::size_t ticker, CsvFrame& frame) const {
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
    // The unparseable counters are set to zero and nothing in this path changes them.
    frame.unparseable_cells.assign(value_count, 0);
    frame.first_unparseable.assign(value_count, std::string());
    frame.first_unparseable_row.assign(value_count, 0);
    std::uint64_t written = 0;
    for (const Segment& segment : rows.segments) {
        const ArrowArray& batch = state.batches[segment.batch].array;
        // One segment's rows, column by column: contiguous rows or the listed ones.
        const auto copy = [&](auto row_of) {
            const ArrowArray& dates = *batch.children[plan.date_index];
            VANTREL_RETURN_NOT_OK(gather_dates(
                dates, batch.offset + dates.offset, segment.count, row_of, plan, state.read,
                state.first_row[segment.batch], frame.timestamps.data() + written));
            for (std::size_t c = 0; c < value_count; ++c) {
                const ArrowArray& column = *batch.children[plan.value_index[c]];
                gather_numeric(plan.value_kind[c], column, batch.offset + column.offset,
                               segment.count, row_of, frame.columns[c].data() + written);
            }
            return Status{};
        };
        const Status copied =
            segment.contiguous
                ? copy([first = static_cast<std::int64_t>(segment.first)](std::uint64_t k) {
                      return first + static_cast<std::int64_t>(k);
                  })
                : copy([listed = rows.rows.data() + segment.first](std::uint64_t k) {
                      return static_cast<std::int64_t>(listed[k]);
                  });
        VANTREL_RETURN_NOT_OK(copied);
        // Segments are copied in the order they were added, so the frame keeps the table's row
        // order for this ticker.
        written += segment.count;
    }
    return {};
}

Result<TableRows> open_arrow_stream(ArrowArrayStream* source, const TableReadOptions& options) {
    const auto fail = [](ErrorCode code, std::string message) {
        return Result<TableRows>::failure(code, std::move(message));
    };
    auto state = std::make_unique<TableRows::State>();
    // The stream moves into the state before any option is checked, so each later failure returns
    // with the stream held by a state that is destroyed on return.
    VANTREL_RETURN_NOT_OK(take_stream(source, state->stream, "table"));
    ArrowArrayStream& stream = state->stream.stream;
    // Fails when both options are set or neither is.
    if (options.ticker_column.has_value() == options.ticker.has_value()) {
        return fail(ErrorCode::InvalidArgument,
                    "A table is read with either a ticker column or a ticker name, not both or "
                    "neither");
    }
    VANTREL_RETURN_NOT_OK(read_schema(stream, state->schema));
    TablePlan& plan = state->plan;
    VANTREL_RETURN_NOT_OK(plan_table(state->schema.schema, options, plan));
    state->read = options.read;
    const std::int64_t columns = state->schema.schema.n_children;

    // One pass over the batches as they come: each row joins its ticker's rows.
    TickerGroups groups;
    // A fixed name makes group 0, so `names` holds just that name and its one TickerRows gets
    // every row.
    if (options.ticker) {
        if (groups.group_of(*options.ticker) == TickerGroups::kNone) {
            return fail(ErrorCode::InvalidArgument,
                        "Ticker name '" + *options.ticker + "' is empty");
        }
        state->tickers.resize(1);
    }
    std::uint64_t total_rows = 0;
    // Pulls batches until one comes back with a null release callback, which marks the end of an
    // Arrow C stream.
    for (;;) {
        ArrayOwner batch;
        VANTREL_RETURN_NOT_OK(next_batch(stream, batch));
        if (batch.array.release == nullptr) break;
        VANTREL_RETURN_NOT_OK(check_batch(batch.array, plan, columns));
        // Segments and row lists store batch and row numbers as 32-bit values, so longer batches
        // or more batches are refused.
        if (batch.array.length > std::numeric_limits<std::uint32_t>::max() ||
            state->batches.size() >= std::numeric_limits<std::uint32_t>::max()) {
            return fail(ErrorCode::InputFormat, "The table's batches are too long or too many");
        }
        const auto index = static_cast<std::uint32_t>(state->batches.size());
        if (plan.ticker_index >= 0) {
            VANTREL_RETURN_NOT_OK(
                group_rows(batch.array, index, plan, total_rows, groups, state->tickers));
        } else if (batch.array.length > 0) {
            const auto length = static_cast<std::uint64_t>(batch.array.length);
            state->tickers[0].segments.push_back(Segment{index, true, 0, length});
            state->tickers[0].count += length;
        }
        // Pushed for every batch, including empty ones, so first_row[b] matches batches[b].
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
    // Gives every named group a TickerRows, including trailing groups that only dictionary entries
    // made. Example: a three-entry dictionary whose rows use just the first grows `tickers` from 1
    // to 3.
    state->tickers.resize(state->names.size());
    TableRows rows;
    rows.state_ = std::move(state);
    return Result<TableRows>::success(std::move(rows));
}

Result<std::vector<TickerFrame>> read_arrow_stream(ArrowArrayStream* stream,
                                                   const TableReadOptions& options) {
    // Stops at the first ticker that fails to fill and returns that failure.
    VANTREL_ASSIGN_OR_RETURN(const TableRows table, open_arrow_stream(stream, options));
    std::vector<TickerFrame> frames(table.tickers().size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].ticker = table.tickers()[i];
        VANTREL_RETURN_NOT_OK(table.fill_frame(i, frames[i].frame));
    }
    return Result<std::vector<TickerFrame>>::success(std::move(frames));
}

} // namespace vantrel
