/*
 * Tests the readers that turn an Arrow C stream table into per-ticker frames, and the dataset
 * builds fed from those frames or from open streams. A producer written here serves a Table of
 * Fields and Batches through the Arrow C stream callbacks: get_schema and get_next each allocate a
 * holder that owns the structs they hand out, and the release callbacks free it and bump counters
 * in a shared Releases record. Helpers lay columns out byte for byte in Arrow's buffer layouts,
 * and read checks after each read that the stream, the schema and every batch given were released
 * exactly once. The tests then compare timestamps, values, ticker grouping, error messages and
 * built window files.
 */
#include "vantrel/table_source.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/static_table.hpp"
#include "vantrel/window_manifest.hpp"

namespace fs = std::filesystem;
using vantrel::CsvFrame;
using vantrel::TableReadOptions;
using vantrel::TickerFrame;
using vantrel_test::TempDir;

namespace {

// A column of one batch as the test lays it out: its buffers byte for byte (an empty buffer
// is a null pointer), its length and offset, and the dictionary of a dictionary column.
struct ColumnData {
    // One entry per Arrow buffer, in the order the format expects: validity then values for
    // fixed-width columns; validity, offsets, then characters for text. fill_array turns an empty
    // entry into a null pointer, which Arrow reads as an absent buffer.
    std::vector<std::vector<std::uint8_t>> buffers;
    // Slots the array exposes, counted from offset.
    std::int64_t length = 0;
    // Slots at the buffers' start that lie before the array; the bitmap and value buffers still
    // include them.
    std::int64_t offset = 0;
    // Copied as is into the ArrowArray's null_count.
    std::int64_t null_count = 0;
    // When set, get_next builds a second array from it and attaches it as the column's dictionary;
    // the column's own buffers then hold the indices.
    std::shared_ptr<ColumnData> dictionary;
};

// One schema child: its name and its Arrow format string, such as "l" for int64, "g" for float64
// or "u" for text.
struct Field {
    std::string name;
    std::string format;
    // Set for a dictionary column: the format of its values.
    std::string dictionary_format;
};

// length and offset go to the top-level struct array, so a nonzero offset skips that many rows of
// every column on top of each column's own offset; columns follow the table's fields in order.
struct Batch {
    std::int64_t length = 0;
    std::int64_t offset = 0;
    std::vector<ColumnData> columns;
};

// How often the reader released what the stream gave it.
struct Releases {
    // Bumped by release_stream.
    int stream = 0;
    // Bumped by release_schema, once per schema get_schema built.
    int schema = 0;
    // Bumped by release_array for top-level batch arrays only; releasing children and dictionaries
    // does not count.
    int arrays = 0;
    // Bumped by get_next for each batch handed out, so arrays equal to this means every batch came
    // back.
    int arrays_given = 0;
};

// fields make the schema; get_next serves batches in order, and after the last one either ends the
// stream or fails.
struct Table {
    std::vector<Field> fields;
    std::vector<Batch> batches;
    // When set, get_next fails with this message after the batches.
    std::string fail_after;
};

// The validity bitmap of `valid` (one flag per slot); empty when every slot is valid.
std::vector<std::uint8_t> bitmap(const std::vector<bool>& valid) {
    // Decides whether a bitmap is returned at all.
    bool any_null = false;
    // One bit per slot rounded up to whole bytes: 3 flags take 1 byte, 9 take 2.
    std::vector<std::uint8_t> bits((valid.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (valid[i]) {
            // Arrow bitmaps are least-significant-bit first: flags {true, false, true} set bits 0
            // and 2, giving the byte 0x05.
            bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
        } else {
            any_null = true;
        }
    }
    // Returning no bitmap lets fill_array pass a null validity pointer, which Arrow treats as
    // every slot valid.
    return any_null ? bits : std::vector<std::uint8_t>{};
}

std::int64_t nulls(const std::vector<bool>& valid) {
    std::int64_t count = 0;
    // One count per false flag.
    for (const bool v : valid) count += v ? 0 : 1;
    return count;
}

template <class T> std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
    // The values' in-memory bytes, the layout Arrow's fixed-width buffers use.
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    // memcpy is skipped for an empty vector, whose data() may be null.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// A fixed-width column of `values` whose first `offset` slots lie before the array's start.
template <class T>
ColumnData fixed(const std::vector<T>& values, std::vector<bool> valid = {},
                 std::int64_t offset = 0) {
    // No flags means every slot is valid, so bitmap returns empty and no validity buffer is
    // passed.
    if (valid.empty()) valid.assign(values.size(), true);
    ColumnData column;
    // Two buffers: validity, then values.
    column.buffers = {bitmap(valid), bytes_of(values)};
    // The values buffer keeps every slot but the array exposes only those after `offset`: four
    // values with offset 1 give length 3, starting at the second value.
    column.length = static_cast<std::int64_t>(values.size()) - offset;
    column.offset = offset;
    column.null_count = nulls(valid);
    return column;
}

// A text column with 32-bit (`large` false) or 64-bit offsets.
template <class Offset>
ColumnData text_with(const std::vector<std::string>& values, std::vector<bool> valid) {
    // No flags means every value is valid.
    if (valid.empty()) valid.assign(values.size(), true);
    // Arrow text offsets start at 0 and hold each value's end, so n values give n+1 offsets:
    // {"ab", "", "c"} gives 0, 2, 2, 3.
    std::vector<Offset> offsets{0};
    std::string data;
    for (const std::string& value : values) {
        data += value;
        offsets.push_back(static_cast<Offset>(data.size()));
    }
    ColumnData column;
    // Three buffers: validity, offsets and the characters of all values back to back.
    column.buffers = {bitmap(valid), bytes_of(offsets),
                      std::vector<std::uint8_t>(data.begin(), data.end())};
    // With every value empty the character buffer would be empty and become a null pointer in
    // fill_array; one padding byte keeps it present, and no offset reaches it.
    if (column.buffers[2].empty()) column.buffers[2].push_back(0);
    // offset is left at 0, so every value is exposed.
    column.length = static_cast<std::int64_t>(values.size());
    column.null_count = nulls(valid);
    return column;
}

// 32-bit offsets, Arrow format "u", with optional validity flags.
ColumnData text(const std::vector<std::string>& values, std::vector<bool> valid = {}) {
    return text_with<std::int32_t>(values, std::move(valid));
}

// 64-bit offsets, Arrow format "U", every slot valid.
ColumnData large_text(const std::vector<std::string>& values) {
    return text_with<std::int64_t>(values, {});
}

// A text view column: texts up to 12 bytes inline, longer ones in one data buffer.
ColumnData view_text(const std::vector<std::string>& values) {
    // Each view takes 16 bytes: a 4-byte length, then either the text itself inline (rest left
    // zero) or a 4-byte prefix, the data buffer's index and the offset into it.
    std::vector<std::uint8_t> views(16 * values.size(), 0);
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto length = static_cast<std::int32_t>(values[i].size());
        std::uint8_t* view = views.data() + 16 * i;
        std::memcpy(view, &length, 4);
        // "1600000000", 10 bytes, is stored whole inside its view.
        if (length <= 12) {
            std::memcpy(view + 4, values[i].data(), values[i].size());
        } else {
            const std::int32_t buffer = 0;
            const auto offset = static_cast<std::int32_t>(data.size());
            std::memcpy(view + 4, values[i].data(), 4);
            std::memcpy(view + 8, &buffer, 4);
            std::memcpy(view + 12, &offset, 4);
            data.insert(data.end(), values[i].begin(), values[i].end());
        }
    }
    // As in text_with, an empty data buffer would become a null pointer; one byte keeps it
    // present.
    if (data.empty()) data.push_back(0);
    // The view layout ends with one int64 per data buffer giving its size; with a single data
    // buffer there is one entry.
    const std::vector<std::int64_t> sizes{static_cast<std::int64_t>(data.size())};
    ColumnData column;
    // No validity buffer (every slot valid), then views, the one data buffer and the sizes, four
    // buffers in all.
    column.buffers = {{}, views, data, bytes_of(sizes)};
    column.length = static_cast<std::int64_t>(values.size());
    return column;
}

// A dictionary column: int8 indices into the text dictionary `entries`.
ColumnData dictionary(const std::vector<std::int8_t>& indices, const std::vector<std::string>& entries) {
    // Indices are an int8 fixed column (field format "c"), entries a text column
    // (dictionary_format "u"); each batch carries its own dictionary.
    ColumnData column = fixed(indices);
    column.dictionary = std::make_shared<ColumnData>(text(entries));
    return column;
}

// The stream's state: the table, what it has handed out and the release counts.
struct StreamState {
    // Owned copy, freed with the state by release_stream; schema names and formats point into its
    // fields.
    Table table;
    // Index of the batch get_next returns next; equal to batches.size() once all are given.
    std::size_t next = 0;
    // Counters kept outside the stream, so they must outlive it.
    Releases* releases = nullptr;
    // get_last_error returns a pointer into this string.
    std::string last_error;
};

// What a schema or array the stream made owns, freed by its release callback.
struct SchemaHolder {
    // Resized before any address is taken, so the pointers stored in the ArrowSchema structs stay
    // valid.
    std::vector<ArrowSchema> children;
    // The array handed out as the parent's children.
    std::vector<ArrowSchema*> child_pointers;
    // One slot per field; only slots of dictionary fields are filled and pointed to.
    std::vector<ArrowSchema> dictionaries;
    Releases* releases = nullptr;
};

// Children own nothing; their storage belongs to the SchemaHolder that release_schema deletes, so
// this only marks them released.
void release_child_schema(ArrowSchema* schema) { schema->release = nullptr; }

// Only the top-level schema owns the holder; deleting it frees children and dictionaries at once.
void release_schema(ArrowSchema* schema) {
    auto* holder = static_cast<SchemaHolder*>(schema->private_data);
    ++holder->releases->schema;
    delete holder;
    // A null release marks the struct released, as the C data interface asks of every release
    // callback.
    schema->release = nullptr;
}

// Owns everything one batch points at: child arrays, their pointer list, one buffer pointer list
// per column and per dictionary, and the dictionary arrays.
struct ArrayHolder {
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    std::vector<std::vector<const void*>> buffers;
    std::vector<ArrowArray> dictionaries;
    // A single null pointer: the struct array has no validity bitmap, so every row is valid.
    std::vector<const void*> top_buffers{nullptr};
    Releases* releases = nullptr;
};

// Storage belongs to the batch's ArrayHolder, freed by release_array; this only marks the child
// released.
void release_child_array(ArrowArray* array) { array->release = nullptr; }

void release_array(ArrowArray* array) {
    auto* holder = static_cast<ArrayHolder*>(array->private_data);
    // Counts only top-level batch releases.
    ++holder->releases->arrays;
    delete holder;
    array->release = nullptr;
}

// Appends one pointer per buffer to `buffers` and points out.buffers at that list's storage, so
// the list must not grow or move while the array is in use; children and dictionary stay null for
// the caller to set.
void fill_array(ArrowArray& out, const ColumnData& column, std::vector<const void*>& buffers) {
    for (const std::vector<std::uint8_t>& buffer : column.buffers) {
        buffers.push_back(buffer.empty() ? nullptr : buffer.data());
    }
    // Zeroing first leaves children, dictionary and private_data null.
    out = ArrowArray{};
    out.length = column.length;
    out.offset = column.offset;
    out.null_count = column.null_count;
    out.n_buffers = static_cast<std::int64_t>(buffers.size());
    out.buffers = buffers.data();
    out.release = release_child_array;
}

// Builds a fresh schema on each call: a struct with one nullable child per field. The caller owns
// the result and must call its release once.
int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto* state = static_cast<StreamState*>(stream->private_data);
    auto* holder = new SchemaHolder;
    holder->releases = state->releases;
    const std::vector<Field>& fields = state->table.fields;
    // Both vectors are resized before the loop so &child and &dict below never move.
    holder->children.resize(fields.size());
    holder->dictionaries.resize(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        ArrowSchema& child = holder->children[i];
        child = ArrowSchema{};
        child.format = fields[i].format.c_str();
        child.name = fields[i].name.c_str();
        child.flags = ARROW_FLAG_NULLABLE;
        child.release = release_child_schema;
        // A non-empty dictionary_format marks a dictionary field: the child's format is then the
        // index type and dict's the value type.
        if (!fields[i].dictionary_format.empty()) {
            ArrowSchema& dict = holder->dictionaries[i];
            dict = ArrowSchema{};
            dict.format = fields[i].dictionary_format.c_str();
            dict.name = "";
            dict.release = release_child_schema;
            child.dictionary = &dict;
        }
        holder->child_pointers.push_back(&child);
    }
    *out = ArrowSchema{};
    // "+s" is Arrow's struct format; each batch is a struct array whose children are the columns.
    out->format = "+s";
    out->name = "";
    out->n_children = static_cast<std::int64_t>(fields.size());
    out->children = holder->child_pointers.data();
    out->release = release_schema;
    out->private_data = holder;
    return 0;
}

// At the end of the batches either fails with EIO or returns an all-zero array, whose null release
// the stream interface reads as the stream's end.
int get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto* state = static_cast<StreamState*>(stream->private_data);
    if (state->next == state->table.batches.size()) {
        // fail_after turns the end into an error, so every batch is still delivered before the
        // failure.
        if (!state->table.fail_after.empty()) {
            // Stored before returning so get_last_error can pass the message to the reader.
            state->last_error = state->table.fail_after;
            return EIO;
        }
        *out = ArrowArray{};
        return 0;
    }
    // The post-increment advances the cursor before the batch is built.
    const Batch& batch = state->table.batches[state->next++];
    auto* holder = new ArrayHolder;
    holder->releases = state->releases;
    const std::size_t count = batch.columns.size();
    // Sized up front; buffers grows again below only before any dictionary pointer is taken.
    holder->children.resize(count);
    holder->buffers.resize(count);
    holder->dictionaries.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each column's buffer pointers go into its own list, holder->buffers[i].
        fill_array(holder->children[i], batch.columns[i], holder->buffers[i]);
        holder->child_pointers.push_back(&holder->children[i]);
    }
    // One extra buffer list per dictionary column, all appended before any is filled, so the
    // references passed to fill_array below stay valid.
    for (std::size_t i = 0; i < count; ++i) {
        if (batch.columns[i].dictionary) {
            holder->buffers.emplace_back();
        }
    }
    // The dictionaries' buffer lists after the columns', so that no reallocation moves them.
    std::size_t extra = count;
    // extra walks the appended lists in the order they were created: the first dictionary column
    // fills buffers[count], the next buffers[count + 1].
    for (std::size_t i = 0; i < count; ++i) {
        if (batch.columns[i].dictionary) {
            fill_array(holder->dictionaries[i], *batch.columns[i].dictionary,
                       holder->buffers[extra++]);
            // fill_array left the child's dictionary null; it is attached here.
            holder->children[i].dictionary = &holder->dictionaries[i];
        }
    }
    // Counted once the batch is built; read compares it with releases.arrays.
    ++state->releases->arrays_given;
    *out = ArrowArray{};
    out->length = batch.length;
    out->offset = batch.offset;
    // One buffer: the struct's absent validity bitmap.
    out->n_buffers = 1;
    out->buffers = holder->top_buffers.data();
    out->n_children = static_cast<std::int64_t>(count);
    out->children = holder->child_pointers.data();
    // Only this top-level release deletes the holder and so frees the whole batch.
    out->release = release_array;
    out->private_data = holder;
    return 0;
}

const char* get_last_error(ArrowArrayStream* stream) {
    // Empty unless get_next failed.
    return static_cast<StreamState*>(stream->private_data)->last_error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
    auto* state = static_cast<StreamState*>(stream->private_data);
    ++state->releases->stream;
    // Deleting the state also frees the Table whose strings the schema children point into.
    delete state;
    stream->release = nullptr;
}

// Ownership of the state passes to the returned struct; `releases` must outlive it.
ArrowArrayStream make_stream(Table table, Releases& releases) {
    auto* state = new StreamState;
    state->table = std::move(table);
    state->releases = &releases;
    ArrowArrayStream stream{};
    stream.get_schema = get_schema;
    stream.get_next = get_next;
    stream.get_last_error = get_last_error;
    stream.release = release_stream;
    stream.private_data = state;
    return stream;
}

// Reads `table` as one ticker's (`ticker_column` empty) or with a ticker column; checks that the
// stream, its schema and every batch it gave were released exactly once and that the caller's
// struct was marked released.
vantrel::Result<std::vector<TickerFrame>> read(Table table, const std::string& ticker_column = {},
                                               TableReadOptions options = {}) {
    // Counters live here, so the checks below run while they exist.
    Releases releases;
    ArrowArrayStream stream = make_stream(std::move(table), releases);
    // Without a ticker column every row belongs to ticker "t"; the tests expect "T", so the reader
    // normalises the name.
    if (ticker_column.empty()) {
        options.ticker = "t";
    } else {
        options.ticker_column = ticker_column;
    }
    // The reader is expected to release the stream itself, whether it succeeds or fails.
    auto result = vantrel::read_arrow_stream(&stream, options);
    // A released struct has a null release callback.
    EXPECT_EQ(stream.release, nullptr);
    EXPECT_EQ(releases.stream, 1);
    EXPECT_EQ(releases.schema, 1);
    // Each batch get_next gave out must be released by the reader.
    EXPECT_EQ(releases.arrays, releases.arrays_given);
    return result;
}

std::vector<TickerFrame> read_ok(Table table, const std::string& ticker_column = {},
                                 TableReadOptions options = {}) {
    auto result = read(std::move(table), ticker_column, std::move(options));
    EXPECT_TRUE(result.is_ok()) << result.status.message;
    // An empty result on failure lets the caller's size assertion fail instead of dereferencing an
    // absent value.
    return result.is_ok() ? std::move(*result.value) : std::vector<TickerFrame>{};
}

std::string read_error(Table table, const std::string& ticker_column = {},
                       TableReadOptions options = {}) {
    auto result = read(std::move(table), ticker_column, std::move(options));
    EXPECT_FALSE(result.is_ok());
    // Returned even on success, when the callers' prefix comparison then fails.
    return result.status.message;
}

// Nanoseconds per second; expected timestamps are UTC nanoseconds.
constexpr std::int64_t kSecond = 1000000000;

// A table of one ticker: its date column of `format` and a float64 value column "v".
Table dated(const std::string& format, ColumnData dates) {
    // The row count comes from the date column.
    const std::int64_t rows = dates.length;
    std::vector<double> values(static_cast<std::size_t>(rows), 1.5);
    Table table;
    table.fields = {{"Date", format, ""}, {"v", "g", ""}};
    // One batch: the date column first, then a value column holding 1.5 in every row.
    table.batches = {Batch{rows, 0, {std::move(dates), fixed(values)}}};
    return table;
}

struct DateCase {
    const char* name;
    std::string format;
    ColumnData dates;
    std::vector<std::int64_t> expected;
};

TEST(TableSource, EveryDateTypeGivesNanosecondsUtc) {
    // t seconds is 2020-09-13T12:26:40Z: 1599955200, that day's midnight used below, plus 44800
    // seconds.
    const std::int64_t t = 1600000000;
    // A zone suffix does not move the instant ("tsu:America/New_York" still gives t); date32
    // counts days, so 18518 gives 18518 * 86400 = 1599955200 seconds and -1 the day before the
    // epoch; int64 t and t * 1000 both give t seconds; text cells are trimmed.
    const std::vector<DateCase> cases = {
        {"seconds", "tss:", fixed<std::int64_t>({t, t + 1}), {t * kSecond, (t + 1) * kSecond}},
        {"milliseconds UTC", "tsm:UTC", fixed<std::int64_t>({t * 1000 + 5}),
         {t * kSecond + 5000000}},
        {"microseconds with a zone", "tsu:America/New_York", fixed<std::int64_t>({t * 1000000}),
         {t * kSecond}},
        {"nanoseconds", "tsn:", fixed<std::int64_t>({t * kSecond + 7}), {t * kSecond + 7}},
        {"date32", "tdD", fixed<std::int32_t>({18518, -1}),
         {18518 * 86400 * kSecond, -86400 * kSecond}},
        {"date64", "tdm", fixed<std::int64_t>({t * 1000}), {t * kSecond}},
        // Integer epochs take their unit from their magnitude, as CSV cells do.
        {"int64 epoch seconds", "l", fixed<std::int64_t>({t}), {t * kSecond}},
        {"int64 epoch milliseconds", "l", fixed<std::int64_t>({t * 1000}), {t * kSecond}},
        {"uint32 epoch seconds", "I", fixed<std::uint32_t>({1600000000u}), {t * kSecond}},
        {"text", "u", text({"2020-09-13", " 2020-09-13T12:26:40Z "}),
         {1599955200 * kSecond, t * kSecond}},
        {"large text", "U", large_text({"2020-09-13 12:26:40+00:00"}), {t * kSecond}},
        {"text views", "vu", view_text({"1600000000", "2020-09-13T12:26:40.5Z"}),
         {t * kSecond, t * kSecond + 500000000}},
    };
    // Each case is read as a one-ticker table with its own date format.
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TickerFrame> frames = read_ok(dated(c.format, c.dates));
        ASSERT_EQ(frames.size(), 1u);
        // The "t" that read passes comes back upper-cased.
        EXPECT_EQ(frames[0].ticker, "T");
        EXPECT_EQ(frames[0].frame.timestamps, c.expected);
    }
}

TEST(TableSource, TextDatesFollowTheConfiguredLayout) {
    TableReadOptions options;
    Table table = dated("u", text({"13/09/2020"}));
    // Renamed so that only the read options name the date column.
    table.fields[0].name = "when";
    // Day/month/year layout: "13/09/2020" parses to midnight UTC of that day, 1599955200 seconds.
    auto read_options = vantrel::make_csv_read_options(std::string("when"), std::string("%d/%m/%Y"));
    ASSERT_TRUE(read_options.is_ok()) << read_options.status.message;
    options.read = *read_options.value;
    // An empty ticker_column makes read set the single ticker "t".
    const std::vector<TickerFrame> frames = read_ok(std::move(table), "", options);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.timestamps, std::vector<std::int64_t>{1599955200 * kSecond});
}

TEST(TableSource, EveryNumericTypeIsReadAsDoubleWithNullsAsNaN) {
    // Row 1 is null in every value column.
    const std::vector<bool> valid{true, false, true};
    Table table;
    // Arrow formats: c/C, s/S, i/I and l/L are signed/unsigned 8-, 16-, 32- and 64-bit integers;
    // e, f and g are half, single and double floats. The date column holds small epochs 1, 2, 3.
    table.fields = {{"Date", "l", ""}, {"i8", "c", ""}, {"u8", "C", ""},  {"i16", "s", ""},
                    {"u16", "S", ""},  {"i32", "i", ""}, {"u32", "I", ""}, {"i64", "l", ""},
                    {"u64", "L", ""},  {"f16", "e", ""}, {"f32", "f", ""}, {"f64", "g", ""}};
    // Half floats: 1.0 is 0x3C00, -2.5 is 0xC100.
    table.batches = {Batch{3, 0,
                           {fixed<std::int64_t>({1, 2, 3}),
                            fixed<std::int8_t>({-1, 0, 2}, valid),
                            fixed<std::uint8_t>({255, 0, 2}, valid),
                            fixed<std::int16_t>({-300, 0, 2}, valid),
                            fixed<std::uint16_t>({65535, 0, 2}, valid),
                            fixed<std::int32_t>({-70000, 0, 2}, valid),
                            fixed<std::uint32_t>({4000000000u, 0, 2}, valid),
                            fixed<std::int64_t>({-(std::int64_t{1} << 40), 0, 2}, valid),
                            fixed<std::uint64_t>({std::uint64_t{1} << 63, 0, 2}, valid),
                            fixed<std::uint16_t>({0x3C00, 0, 0xC100}, valid),
                            fixed<float>({0.5f, 0, 2}, valid),
                            fixed<double>({0.1, 0, 2}, valid)}}};
    const std::vector<TickerFrame> frames = read_ok(std::move(table));
    ASSERT_EQ(frames.size(), 1u);
    const CsvFrame& frame = frames[0].frame;
    // The date column is no value column; the others keep the table's order.
    EXPECT_EQ(frame.column_names,
              (std::vector<std::string>{"i8", "u8", "i16", "u16", "i32", "u32", "i64", "u64",
                                        "f16", "f32", "f64"}));
    // Row 0 of each value column: 1 << 40 is 1099511627776, and uint64 1 << 63 is
    // 9223372036854775808, exact as a double.
    const std::vector<double> first{-1, 255, -300, 65535, -70000, 4e9, -1099511627776.0,
                                    9223372036854775808.0, 1.0, 0.5, 0.1};
    ASSERT_EQ(frame.columns.size(), first.size());
    for (std::size_t c = 0; c < first.size(); ++c) {
        SCOPED_TRACE(frame.column_names[c]);
        EXPECT_EQ(frame.columns[c][0], first[c]);
        // Null slots come out as NaN.
        EXPECT_TRUE(std::isnan(frame.columns[c][1]));
        // Column 8 is f16, whose third slot 0xC100 is -2.5; every other column holds 2 there.
        EXPECT_EQ(frame.columns[c][2], c == 8 ? -2.5 : 2.0);
    }
    // One zero per value column: no cell of this table counts as unparseable.
    EXPECT_EQ(frame.unparseable_cells, std::vector<std::uint64_t>(first.size(), 0));
}

TEST(TableSource, OffsetsOfBatchAndColumnsAreHonoured) {
    Table table;
    table.fields = {{"Date", "l", ""}, {"v", "g", ""}, {"n", "i", ""}};
    // Column offsets 1 and 2, and the batch starts one row into its columns.
    table.batches = {Batch{2, 1,
                           {fixed<std::int64_t>({0, 10, 20, 30}, {}, 1),
                            fixed<double>({-1, -1, 1.5, 2.5, 3.5}, {true, true, true, false, true}, 2),
                            fixed<std::int32_t>({9, 7, 8}, {}, 0)}}};
    const std::vector<TickerFrame> frames = read_ok(std::move(table));
    ASSERT_EQ(frames.size(), 1u);
    const CsvFrame& frame = frames[0].frame;
    // The date column starts at its second value (10) and the batch offset skips one more, so the
    // rows are 20 and 30, read as seconds.
    EXPECT_EQ(frame.timestamps, (std::vector<std::int64_t>{20 * kSecond, 30 * kSecond}));
    // v starts at its third value (1.5); the batch offset moves to 2.5, which is flagged null and
    // becomes NaN, then 3.5.
    EXPECT_TRUE(std::isnan(frame.columns[0][0]));
    EXPECT_EQ(frame.columns[0][1], 3.5);
    // n has no offset of its own: {9, 7, 8} with the batch offset 1 gives 7 and 8.
    EXPECT_EQ(frame.columns[1], (std::vector<double>{7, 8}));
}

TEST(TableSource, TickersOfManyBatchesAreGroupedInRowOrder) {
    Table table;
    // The ticker column is dictionary-encoded in the first batch's layout: each batch carries
    // its own dictionary, and names are normalised as file stems ("aapl " is AAPL).
    table.fields = {{"sym", "c", "u"}, {"Date", "l", ""}, {"v", "g", ""}};
    // Batch one maps rows to AAPL, MSFT, AAPL; batch two, through its own dictionary where index 1
    // is now "AAPL", to AAPL, BRK, BRK.
    table.batches = {
        Batch{3, 0,
              {dictionary({0, 1, 0}, {"aapl ", "MSFT"}), fixed<std::int64_t>({1, 2, 3}),
               fixed<double>({1, 2, 3})}},
        Batch{3, 0,
              {dictionary({1, 0, 0}, {"b r k", "AAPL"}), fixed<std::int64_t>({4, 5, 6}),
               fixed<double>({4, 5, 6})}},
    };
    // Frames come in order of first appearance, AAPL, MSFT, BRK rather than alphabetical, each
    // keeping its rows in table order, so AAPL holds the rows dated 1, 3 and 4.
    const std::vector<TickerFrame> frames = read_ok(std::move(table), "sym");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].ticker, "AAPL");
    EXPECT_EQ(frames[0].frame.timestamps,
              (std::vector<std::int64_t>{1 * kSecond, 3 * kSecond, 4 * kSecond}));
    EXPECT_EQ(frames[0].frame.columns, (std::vector<std::vector<double>>{{1, 3, 4}}));
    EXPECT_EQ(frames[1].ticker, "MSFT");
    EXPECT_EQ(frames[1].frame.columns, (std::vector<std::vector<double>>{{2}}));
    // "b r k" loses its spaces and is upper-cased.
    EXPECT_EQ(frames[2].ticker, "BRK");
    EXPECT_EQ(frames[2].frame.columns, (std::vector<std::vector<double>>{{5, 6}}));
    // The ticker and date columns are no value columns.
    EXPECT_EQ(frames[0].frame.column_names, std::vector<std::string>{"v"});
}

TEST(TableSource, PlainTextTickersOfEveryLayoutAreGrouped) {
    struct Case {
        std::string format;
        ColumnData tickers;
    };
    // The same tickers in 32-bit offset, 64-bit offset and view layouts; here the ticker column
    // comes last.
    const std::vector<Case> cases = {
        {"u", text({"x", "y", "x"})},
        {"U", large_text({"x", "y", "x"})},
        {"vu", view_text({"x", "y", "x"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Table table;
        table.fields = {{"Date", "l", ""}, {"v", "g", ""}, {"t", c.format, ""}};
        table.batches = {Batch{3, 0, {fixed<std::int64_t>({1, 2, 3}), fixed<double>({1, 2, 3}), c.tickers}}};
        const std::vector<TickerFrame> frames = read_ok(std::move(table), "t");
        ASSERT_EQ(frames.size(), 2u);
        // "x" is upper-cased; its rows are the first and third.
        EXPECT_EQ(frames[0].ticker, "X");
        EXPECT_EQ(frames[0].frame.columns[0], (std::vector<double>{1, 3}));
        EXPECT_EQ(frames[1].ticker, "Y");
    }
}

struct ErrorCase {
    const char* name;
    Table table;
    std::string ticker_column;
    // A prefix the actual message must start with.
    std::string message;
};

TEST(TableSource, FailuresNameTheColumnTheTypeAndTheRow) {
    // "b" is Arrow's boolean format, refused for value columns.
    Table bool_column = dated("l", fixed<std::int64_t>({1}));
    bool_column.fields.push_back({"Flag", "b", ""});
    bool_column.batches[0].columns.push_back(fixed<std::uint8_t>({1}));
    Table null_date;
    null_date.fields = {{"Date", "l", ""}};
    // The second batch's second date is null: rows count from 0 across batches, so it is row 3.
    null_date.batches = {Batch{2, 0, {fixed<std::int64_t>({1, 2})}},
                         Batch{2, 0, {fixed<std::int64_t>({3, 4}, {true, false})}}};
    Table null_ticker;
    null_ticker.fields = {{"Date", "l", ""}, {"t", "u", ""}};
    // The second ticker cell is null.
    null_ticker.batches = {Batch{2, 0, {fixed<std::int64_t>({1, 2}), text({"a", ""}, {true, false})}}};
    Table failing = dated("l", fixed<std::int64_t>({1}));
    // After its one batch the stream fails with this message.
    failing.fail_after = "disk went away";

    std::vector<ErrorCase> cases;
    cases.push_back({"unsupported value type", bool_column, "",
                     "Column 'Flag' has unsupported type b (value columns take integer and "
                     "floating-point types)"});
    cases.push_back({"unsupported date type", dated("g", fixed<double>({1.0})), "",
                     "Date column 'Date' has unsupported type g"});
    // The message is set after the rename below, since it lists the renamed columns.
    cases.push_back({"no date column", dated("l", fixed<std::int64_t>({1})), "",
                     ""});
    // With no column named "Date" the default date column is not found.
    cases.back().table.fields[0].name = "Time";
    cases.back().message = "Date column 'Date' not found in table (columns: Time, v)";
    cases.push_back({"no ticker column", dated("l", fixed<std::int64_t>({1})), "sym",
                     "Ticker column 'sym' not found in table (columns: Date, v)"});
    cases.push_back({"null date in the second batch", null_date, "",
                     "Date column 'Date' is null at row 3"});
    cases.push_back({"unparseable text date", dated("u", text({"2020-09-13", "soon"})), "",
                     "Failed to parse Date cell: 'soon' at row 1 of column 'Date'"});
    cases.push_back({"null ticker", null_ticker, "t", "Ticker column 't' is null at row 1"});
    // 2^62 seconds is far beyond what int64 nanoseconds hold (about 9.2e9 seconds).
    cases.push_back({"date out of range", dated("tss:", fixed<std::int64_t>({std::int64_t{1} << 62})),
                     "", "Date column 'Date' holds a time out of range at row 0"});
    cases.push_back({"failing stream", failing, "",
                     "Failed to read the table's next batch: disk went away"});
    for (ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = read_error(std::move(c.table), c.ticker_column);
        // Prefix comparison: the actual message may carry more text after the expected part.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
}

TEST(TableSource, AReleasedStreamIsRefused) {
    // Zero-initialised, so release is null and the stream counts as released.
    ArrowArrayStream stream{};
    TableReadOptions options;
    options.ticker = "a";
    const auto result = vantrel::read_arrow_stream(&stream, options);
    ASSERT_FALSE(result.is_ok());
    EXPECT_EQ(result.status.code, vantrel::ErrorCode::InputFormat);
}

// The per-ticker reader and the static-table reader open a stream the same way: each refuses a
// released stream in its own words, and passes on the producer's message when the stream fails,
// releasing the stream once either way.
TEST(TableSource, BothReadersOpenAStreamAlike) {
    struct Reader {
        const char* name;
        std::vector<Field> fields;
        std::function<vantrel::Status(ArrowArrayStream*)> read;
        std::string released_message;
    };
    const Reader readers[] = {
        {"per ticker",
         {{"Date", "tsn:", ""}, {"v", "g", ""}},
         [](ArrowArrayStream* stream) {
             TableReadOptions options;
             options.ticker = "a";
             return vantrel::status_of(vantrel::read_arrow_stream(stream, options));
         },
         "The table's stream is released or incomplete"},
        {"static table",
         {{"ticker", "u", ""}, {"sector", "u", ""}},
         [](ArrowArrayStream* stream) {
             return vantrel::status_of(vantrel::read_static_arrow_stream(stream, "ticker"));
         },
         "The static table's stream is released or incomplete"},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        ArrowArrayStream released{};
        const vantrel::Status refused = reader.read(&released);
        EXPECT_EQ(refused.code, vantrel::ErrorCode::InputFormat);
        // Each reader words the refusal of a released stream itself.
        EXPECT_EQ(refused.message, reader.released_message);

        Releases releases;
        Table table;
        table.fields = reader.fields;
        // No batches, so the first get_next fails with this message.
        table.fail_after = "disk went away";
        ArrowArrayStream stream = make_stream(std::move(table), releases);
        const vantrel::Status failed = reader.read(&stream);
        EXPECT_EQ(failed.code, vantrel::ErrorCode::InputFormat);
        // Both readers pass the producer's text on behind the same prefix.
        EXPECT_EQ(failed.message, "Failed to read the table's next batch: disk went away");
        // Released exactly once even when reading fails; no batch was given, so array releases are
        // not checked.
        EXPECT_EQ(stream.release, nullptr);
        EXPECT_EQ(releases.stream, 1);
        EXPECT_EQ(releases.schema, 1);
    }
}

// A CSV text and the same rows as a long table of two tickers.
struct Rows {
    std::vector<std::string> tickers;
    std::vector<std::int64_t> dates;
    std::vector<double> open;
    std::vector<double> close;
};

Rows sample_rows() {
    Rows rows;
    // 24 steps, each adding a "bb" row then an "aa" row: 48 interleaved rows.
    for (int i = 0; i < 24; ++i) {
        for (const char* ticker : {"bb", "aa"}) {
            rows.tickers.push_back(ticker);
            // Even i give day i, odd i give day 25 - i, so dates are out of row order and repeat:
            // i = 2 and i = 23 both give day 2.
            rows.dates.push_back(1700000000 + 86400 * (i % 2 == 0 ? i : 25 - i));
            // aa's open rises by 1.5 per step, bb's falls by 0.75.
            rows.open.push_back(10.25 + i * (ticker[0] == 'a' ? 1.5 : -0.75));
            // Close is missing whenever i is a multiple of 5 (0, 5, 10, 15, 20), for both tickers.
            rows.close.push_back(i % 5 == 0 ? std::nan("") : 3.0 * i + 0.125);
        }
    }
    return rows;
}

TEST(TableSource, ABuildFromFramesWritesTheWindowFilesOfTheSameCsvRows) {
    const Rows rows = sample_rows();
    TempDir dir;
    fs::create_directories(dir / "in");
    // One CSV per ticker, named by its lower-case stem.
    for (const char* ticker : {"aa", "bb"}) {
        std::string csv = "Date,Open,Close\n";
        for (std::size_t i = 0; i < rows.dates.size(); ++i) {
            if (rows.tickers[i] != ticker) continue;
            char line[128];
            // %.17g writes opens that parse back to the same double; to_string prints close with
            // six decimals, exact for 3i + 0.125; a missing close is an empty cell.
            std::snprintf(line, sizeof line, "%lld,%.17g,%s\n",
                          static_cast<long long>(rows.dates[i]), rows.open[i],
                          std::isnan(rows.close[i]) ? "" : std::to_string(rows.close[i]).c_str());
            csv += line;
        }
        vantrel_test::write_file(dir / "in" / (std::string(ticker) + ".csv"), csv);
    }
    // The reference build from the CSV files.
    auto csv_config = vantrel::create_config(dir / "in", dir / "csv", {"Open", "Close"}, 5, 2,
                                             std::string("Close"), vantrel::TimeMode::UTC_NS,
                                             false, vantrel::ScalerKind::Standard);
    ASSERT_TRUE(csv_config.is_ok()) << csv_config.status.message;
    vantrel::BuildOptions options;
    options.verbose = false;
    auto csv_build = vantrel::build_dataset(*csv_config.value, options);
    ASSERT_TRUE(csv_build.is_ok()) << csv_build.status.message;

    Table table;
    // The same 48 rows in one batch, with the ticker column last.
    table.fields = {{"Date", "l", ""}, {"Open", "g", ""}, {"Close", "g", ""}, {"sym", "u", ""}};
    std::vector<bool> close_valid;
    // Missing closes become null slots in the bitmap rather than NaN values.
    for (const double v : rows.close) close_valid.push_back(!std::isnan(v));
    table.batches = {Batch{static_cast<std::int64_t>(rows.dates.size()), 0,
                           {fixed(rows.dates), fixed(rows.open), fixed(rows.close, close_valid),
                            text(rows.tickers)}}};
    // Built from frames read out first, and from the stream's batches read by each worker.
    std::vector<TickerFrame> frames = read_ok(table, "sym");
    ASSERT_EQ(frames.size(), 2u);
    vantrel::DatasetConfig table_config = *csv_config.value;
    // No input directory: the frames stand in for files.
    table_config.input_dir.clear();
    table_config.output_dir = dir / "frames";
    fs::create_directories(table_config.output_dir);
    auto frames_build = vantrel::build_dataset_from_frames(table_config, std::move(frames), options);
    ASSERT_TRUE(frames_build.is_ok()) << frames_build.status.message;

    Releases releases;
    // A second stream over its own copy of the table, read batch by batch during the build.
    ArrowArrayStream stream = make_stream(table, releases);
    TableReadOptions read_options;
    read_options.ticker_column = "sym";
    std::vector<vantrel::TableRows> tables;
    {
        auto opened = vantrel::open_arrow_stream(&stream, read_options);
        ASSERT_TRUE(opened.is_ok()) << opened.status.message;
        tables.push_back(std::move(*opened.value));
    }
    table_config.output_dir = dir / "table";
    fs::create_directories(table_config.output_dir);
    auto table_build = vantrel::build_dataset_from_tables(table_config, tables, options);
    ASSERT_TRUE(table_build.is_ok()) << table_build.status.message;
    // The build leaves the stream open: the TableRows still owns it.
    EXPECT_EQ(releases.stream, 0);
    tables.clear();
    // Clearing the TableRows releases the stream once, and with it every batch taken.
    EXPECT_EQ(releases.stream, 1);
    EXPECT_EQ(releases.arrays, releases.arrays_given);
    // Frames and stream give byte-identical window files.
    for (const char* name : {"AA_windows.parquet", "BB_windows.parquet"}) {
        EXPECT_EQ(vantrel_test::read_file(dir / "frames" / name),
                  vantrel_test::read_file(dir / "table" / name))
            << name;
    }
    ASSERT_EQ(frames_build.value->ticker_stats.size(), 2u);
    // Index 1 is BB, as AA comes first in ticker_stats.
    EXPECT_EQ(frames_build.value->ticker_stats[1].feature_scalers[0].params.stats.mean,
              table_build.value->ticker_stats[1].feature_scalers[0].params.stats.mean);

    const vantrel::ManifestContent& from_table = *table_build.value;
    // Only table builds record a source; the CSV build leaves it unset.
    EXPECT_EQ(from_table.source, std::optional<std::string>("table"));
    EXPECT_TRUE(from_table.input_dir.empty());
    EXPECT_TRUE(from_table.input_dir_absolute.empty());
    ASSERT_EQ(from_table.ticker_stats.size(), 2u);
    // AA comes first even though bb rows lead the table.
    EXPECT_EQ(from_table.ticker_stats[0].ticker, "AA");
    EXPECT_EQ(csv_build.value->source, std::nullopt);
    for (const vantrel::TickerStats& stats : from_table.ticker_stats) {
        SCOPED_TRACE(stats.ticker);
        // No CSV file was read, so there is no size.
        EXPECT_FALSE(stats.csv_size.has_value());
        EXPECT_TRUE(stats.was_sorted);
        const vantrel::TickerStats* csv_stats = csv_build.value->find_stats(stats.ticker);
        ASSERT_NE(csv_stats, nullptr);
        // Checksums and window files match the CSV build, so the table path reproduces its output.
        EXPECT_EQ(stats.window_checksum, csv_stats->window_checksum);
        EXPECT_EQ(stats.feature_scalers.size(), csv_stats->feature_scalers.size());
        const std::string name = stats.ticker + "_windows.parquet";
        EXPECT_EQ(vantrel_test::read_file(dir / "table" / name),
                  vantrel_test::read_file(dir / "csv" / name));
    }
    const std::string manifest = vantrel_test::read_file(dir / "table" / "manifest.json");
    // The "source" key appears only in the table build's manifest.
    EXPECT_NE(manifest.find("\"source\": \"table\""), std::string::npos);
    EXPECT_EQ(vantrel_test::read_file(dir / "csv" / "manifest.json").find("\"source\""),
              std::string::npos);
}

TEST(TableSource, ABuildFromFramesRefusesDuplicateOrNoTickers) {
    TempDir dir;
    // An empty input directory path, so only frames could feed this configuration.
    auto config = vantrel::create_config(fs::path(), dir / "out", {"v"}, 2, 1, std::nullopt,
                                         vantrel::TimeMode::UTC_NS, false,
                                         vantrel::ScalerKind::Standard);
    ASSERT_TRUE(config.is_ok()) << config.status.message;
    vantrel::BuildOptions options;
    options.verbose = false;
    // Two default frames both named "A".
    std::vector<TickerFrame> twice(2);
    twice[0].ticker = "A";
    twice[1].ticker = "A";
    auto duplicate = vantrel::build_dataset_from_frames(*config.value, std::move(twice), options);
    ASSERT_FALSE(duplicate.is_ok());
    EXPECT_EQ(duplicate.status.message, "Duplicate ticker A in the tables given");
    // No frames at all is refused as an invalid argument.
    auto none = vantrel::build_dataset_from_frames(*config.value, {}, options);
    ASSERT_FALSE(none.is_ok());
    EXPECT_EQ(none.status.code, vantrel::ErrorCode::InvalidArgument);
    // Without frames, a configuration without an input directory has nothing to read.
    auto csv = vantrel::build_dataset(*config.value, options);
    ASSERT_FALSE(csv.is_ok());
    EXPECT_EQ(csv.status.code, vantrel::ErrorCode::NotFound);
}

} // namespace
