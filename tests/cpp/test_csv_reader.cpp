/*
 * Tests the CSV time-series reader: line splitting into cells, header rules and their messages,
 * date and value parsing, stray bytes, the date-column and layout options, duplicate names, the
 * missing-column message, open failures, locale independence and concurrent reads. Most table
 * tests go through run_cases. It writes each case to a temporary file and reads it with each
 * reader from readers(): the fast reader, the fast reader with a 7-byte buffer, and the reference
 * reader. All three must give the same success flag, message and frame. The frame starts with
 * stale content and the error with "untouched", which shows that a read replaces the frame and
 * that a successful read leaves the error string alone.
 */
#include "vantrel/csv_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vantrel_internal/input_detail.hpp"

using vantrel::CsvFrame;
using vantrel::CsvIO;
using vantrel::split_csv_line;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// Unparseable and missing cells are expected as NaN; since NaN never compares equal, such values
// are checked through same_value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Timestamps are in nanoseconds since the epoch: kDay is 86400 seconds times 10^9, and kJan1 is
// the epoch second count times 10^9.
constexpr std::int64_t kDay = 86400LL * 1000000000LL;
constexpr std::int64_t kJan1 = 1609459200LL * 1000000000LL; // 2021-01-01 00:00:00 UTC

using Reader = std::function<bool(const std::filesystem::path&, CsvFrame*, std::string&,
                                  const vantrel::CsvReadOptions&)>;

struct NamedReader {
    const char* name;
    Reader read;
};

// The list is a function-local static, built once on first use. The reference reader is stored as
// a plain function pointer because its signature already matches Reader; the chunked reader is
// wrapped so it can be given its 7-byte buffer.
const std::vector<NamedReader>& readers() {
    static const std::vector<NamedReader> all = {
        {"fast",
         [](const std::filesystem::path& path, CsvFrame* frame, std::string& error,
            const vantrel::CsvReadOptions& options) {
             return CsvIO::read_time_series_csv(path, frame, error, options);
         }},
        {"fast, 7-byte buffer",
         [](const std::filesystem::path& path, CsvFrame* frame, std::string& error,
            const vantrel::CsvReadOptions& options) {
             return vantrel::detail::read_time_series_csv_chunked(path, frame, error, 7, nullptr,
                                                                  options);
         }},
        {"reference", &vantrel::detail::read_time_series_csv_reference},
    };
    return all;
}

// Any two NaNs count as equal. Zeros are compared by sign as well, so the expected -0.0 for the
// text "-0" is not met by 0.0.
bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// ---------------------------------------------------------------------------------------------
// split_csv_line

struct SplitCase {
    const char* name;
    std::string line;
    std::vector<std::string> cells;
};

// The table shows the splitting rules. A quote anywhere in a cell is dropped and toggles
// protection of commas. A doubled quote is two toggles and yields no character. An unclosed quote
// protects everything up to the end of the line. Every isspace character is trimmed at both ends,
// including inside quotes.
TEST(SplitCsvLine, Table) {
    const SplitCase cases[] = {
        {"empty_line_one_empty_cell", "", {""}},
        {"single_cell", "abc", {"abc"}},
        {"plain", "a,b,c", {"a", "b", "c"}},
        {"n_commas_n_plus_one_cells", ",,", {"", "", ""}},
        {"trailing_comma", "a,b,", {"a", "b", ""}},
        {"cells_trimmed", " a ,\tb\t, c\r", {"a", "b", "c"}},
        {"all_isspace_trimmed", "\v\f a \n\r", {"a"}},
        {"inner_blanks_kept", "a b,c  d", {"a b", "c  d"}},
        {"quotes_removed", "\"Date\",\"a\"", {"Date", "a"}},
        {"comma_inside_quotes", "\"1,5\",2", {"1,5", "2"}},
        {"doubled_quote_yields_nothing", "\"a\"\"b\"", {"ab"}},
        {"quote_in_middle", "ab\"c,d\"e,f", {"abc,de", "f"}},
        {"blanks_inside_quotes_trimmed", "\" a \",b", {"a", "b"}},
        {"unclosed_quote_runs_to_end", "\"a,b,c", {"a,b,c"}},
        {"lone_quote", "\"", {""}},
        {"carriage_return_only", "\r", {""}},
        {"nul_bytes_kept",
         std::string("a\0b,\0", 5),
         {std::string("a\0b", 3), std::string("\0", 1)}},
        {"high_bytes_kept", "\xa0x\xa0,\xff", {"\xa0x\xa0", "\xff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output vector starts with stale entries, so each case checks that the split replaces
        // the cells rather than appending to them.
        std::vector<std::string> cells = {"stale", "content"};
        split_csv_line(c.line, cells);
        EXPECT_EQ(cells, c.cells);
    }
}

// ---------------------------------------------------------------------------------------------
// read_time_series_csv: contents and messages, through the fast reader and the reference

struct ReadCase {
    const char* name;
    std::string content;
    std::string error; // empty: success; "{path}" is replaced by the file's path
    std::vector<std::string> column_names = {};
    std::vector<std::int64_t> timestamps = {};
    std::vector<std::vector<double>> columns = {};
};

// The unparseable counts are not checked here. The size ASSERTs end the check before the element
// loop could index past the end of a shorter column.
void check_frame(const CsvFrame& frame, const ReadCase& c) {
    EXPECT_EQ(frame.column_names, c.column_names);
    EXPECT_EQ(frame.timestamps, c.timestamps);
    ASSERT_EQ(frame.columns.size(), c.columns.size());
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
        ASSERT_EQ(frame.columns[i].size(), c.columns[i].size()) << "column " << i;
        for (std::size_t r = 0; r < c.columns[i].size(); ++r)
            EXPECT_TRUE(same_value(frame.columns[i][r], c.columns[i][r]))
                << "column " << i << " row " << r << ": " << frame.columns[i][r] << " vs "
                << c.columns[i][r];
    }
}

// Cases that fail still list the frame they expect, because a failed read keeps the rows read
// before the failing line; too_few_cells, for example, expects the first row kept.
void run_cases(const std::vector<ReadCase>& cases, const vantrel::CsvReadOptions& options = {}) {
    TempDir tmp;
    for (const auto& c : cases) {
        const auto path = tmp / (std::string(c.name) + ".csv");
        write_file(path, c.content);
        std::string expected_error = c.error;
        // Only the first "{path}" is replaced; 6 is the length of that placeholder.
        if (const auto at = expected_error.find("{path}"); at != std::string::npos)
            expected_error.replace(at, 6, path.string());
        for (const auto& reader : readers()) {
            SCOPED_TRACE(std::string(c.name) + " / " + reader.name);
            CsvFrame frame;
            frame.timestamps = {1, 2, 3};
            frame.column_names = {"stale"};
            frame.columns = {{4.0}};
            std::string error = "untouched";
            const bool ok = reader.read(path, &frame, error, options);
            EXPECT_EQ(ok, expected_error.empty());
            // On success the error string must still hold "untouched", so a reader that writes to
            // it on success fails the check.
            const std::string want = ok ? "untouched" : expected_error;
            EXPECT_TRUE(error == want) << vantrel_test::printable(error) << "\n    expected "
                                       << vantrel_test::printable(want);
            check_frame(frame, c);
        }
    }
}

TEST(ReadTimeSeriesCsv, StructureTable) {
    const std::string header = "Date,a,b\n";
    run_cases({
        {"zero_byte_file", "", "Empty CSV: {path}"},
        {"only_line_feed", "\n", "CSV must have header with first column 'Date' (found '')"},
        {"lower_case_header", "date,a\n2021-01-01,1\n",
         "CSV must have header with first column 'Date' (found 'date'; pass date_column='date')"},
        {"upper_case_header", "DATE,a\n",
         "CSV must have header with first column 'Date' (found 'DATE'; pass date_column='DATE')"},
        {"byte_order_mark_skipped",
         "\xEF\xBB\xBF"
         "Date,a\n2021-01-01,1\n",
         "",
         {"a"},
         {kJan1},
         {{1.0}}},
        {"byte_order_mark_before_quoted_header",
         "\xEF\xBB\xBF"
         "\"Date\",a\n2021-01-01,1\n",
         "",
         {"a"},
         {kJan1},
         {{1.0}}},
        {"byte_order_mark_alone", "\xEF\xBB\xBF",
         "CSV must have header with first column 'Date' (found '')"},
        {"second_byte_order_mark_kept",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "Date,a\n",
         "CSV must have header with first column 'Date' (found '\xEF\xBB\xBF"
         "Date')"},
        {"byte_order_mark_on_a_row_is_data",
         "Date,a\n\xEF\xBB\xBF"
         "2021-01-01,1\n",
         "Failed to parse Date cell: '\xEF\xBB\xBF"
         "2021-01-01' at line 2 of {path}",
         {"a"},
         {},
         {{}}},
        {"quoted_header", "\"Date\",\"a\"\n2021-01-01,1\n", "", {"a"}, {kJan1}, {{1.0}}},
        {"blanks_around_date_header", "  Date\t, a \n2021-01-01,1\n", "", {"a"}, {kJan1}, {{1.0}}},
        {"header_only", "Date,open,close\n", "", {"open", "close"}, {}, {{}, {}}},
        {"header_only_no_line_feed", "Date,open", "", {"open"}, {}, {{}}},
        {"date_only_header", "Date\n2021-01-01\n2021-01-02\n", "", {}, {kJan1, kJan1 + kDay}, {}},
        {"date_only_header_extra_cell",
         "Date\n2021-01-01\n2021-01-02,5\n",
         "Row has 2 cells, expected 1",
         {},
         {kJan1},
         {}},
        {"names_need_not_be_unique",
         "Date,a,a,\n2021-01-01,1,2,3\n",
         "",
         {"a", "a", ""},
         {kJan1},
         {{1.0}, {2.0}, {3.0}}},
        {"trailing_comma_row",
         header + "2021-01-01,1,2,\n",
         "Row has 4 cells, expected 3",
         {"a", "b"},
         {},
         {{}, {}}},
        {"too_few_cells",
         header + "2021-01-01,1,2\n2021-01-02,1\n",
         "Row has 2 cells, expected 3",
         {"a", "b"},
         {kJan1},
         {{1.0}, {2.0}}},
        {"crlf_with_blank_last_line",
         "Date,a,b\r\n2021-01-01,1,2\r\n\r\n",
         "Row has 1 cells, expected 3",
         {"a", "b"},
         {kJan1},
         {{1.0}, {2.0}}},
        {"crlf_file",
         "Date,a,b\r\n2021-01-01,1,2\r\n2021-01-02,3,4\r\n",
         "",
         {"a", "b"},
         {kJan1, kJan1 + kDay},
         {{1.0, 3.0}, {2.0, 4.0}}},
        {"empty_lines_skipped",
         header + "\n2021-01-01,1,2\n\n\n2021-01-02,3,4\n\n",
         "",
         {"a", "b"},
         {kJan1, kJan1 + kDay},
         {{1.0, 3.0}, {2.0, 4.0}}},
        {"blank_line_is_a_row",
         header + "2021-01-01,1,2\n   \n",
         "Row has 1 cells, expected 3",
         {"a", "b"},
         {kJan1},
         {{1.0}, {2.0}}},
        {"last_line_without_line_feed",
         header + "2021-01-01,1,2\n2021-01-02,3,4",
         "",
         {"a", "b"},
         {kJan1, kJan1 + kDay},
         {{1.0, 3.0}, {2.0, 4.0}}},
        {"bad_date_trimmed_in_message",
         header + "2021-01-01,1,2\n  not-a-date \t,1,2\n",
         "Failed to parse Date cell: 'not-a-date' at line 3 of {path}",
         {"a", "b"},
         {kJan1},
         {{1.0}, {2.0}}},
        {"empty_date_cell",
         header + ",1,2\n",
         "Failed to parse Date cell: '' at line 2 of {path}",
         {"a", "b"},
         {},
         {{}, {}}},
        {"count_checked_before_date",
         header + "nope,1\n",
         "Row has 2 cells, expected 3",
         {"a", "b"},
         {},
         {{}, {}}},
        {"file_order_kept",
         header + "2021-01-02,1,2\n2021-01-01,3,4\n2021-01-02,5,6\n",
         "",
         {"a", "b"},
         {kJan1 + kDay, kJan1, kJan1 + kDay},
         {{1, 3, 5}, {2, 4, 6}}},
        {"all_date_forms",
         "Date,v\n1609459200\n2021-01-01 00:00:01\n2021-01-01T05:00:00\n"
         "\"2021-01-02\"\n1609459200000\n",
         "Row has 1 cells, expected 2",
         {"v"},
         {},
         {{}}},
        {"all_date_forms_ok",
         "Date,v\n1609459200,1\n2021-01-01 00:00:01,2\n2021-01-01T05:00:00,3\n"
         "\"2021-01-02\",4\n1609459200000,5\n 2021-1-1 ,6\n",
         "",
         {"v"},
         {kJan1, kJan1 + 1000000000, kJan1 + 5 * 3600000000000LL, kJan1 + kDay, kJan1, kJan1},
         {{1, 2, 3, 4, 5, 6}}},
    });
}

// All texts share one row, each in its own column, so one read checks every value. Texts that
// overflow or underflow give NaN, including the subnormal 1e-310, while the exact 0x1p-1074 is
// kept. Hex forms and inf or INFINITY are accepted. A quoted "1,5" is not read as a decimal comma.
TEST(ReadTimeSeriesCsv, ValueCellsTable) {
    // One column per value text, so that each cell's result is checked on its own.
    struct ValueCase {
        const char* text;
        double expected;
    };
    const ValueCase values[] = {
        {"1.5", 1.5},
        {"\"1,5\"", kNaN},
        {"", kNaN},
        {"abc", kNaN},
        {"12abc", kNaN},
        {"1e999", kNaN},
        {"1e-400", kNaN},
        {"nan", kNaN},
        {"inf", INFINITY},
        {"-inf", -INFINITY},
        {"+3", 3.0},
        {"0x10", 16.0},
        {" 2.5 ", 2.5},
        {"\"  7 \"", 7.0},
        {"-0", -0.0},
        {"1e-310", kNaN},
        {"INFINITY", INFINITY},
        {"1.", 1.0},
        {".5", 0.5},
        {"1e", kNaN},
        {"0e999999", 0.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"2.2250738585072014e-308", 2.2250738585072014e-308},
        {"0x1p-1074", 4.9406564584124654e-324} /* exact: no range error */,
        {"1_000", kNaN},
        {"1 000", kNaN},
        {"\"\"", kNaN},
        {"12345678901234567890", 12345678901234567890.0},
    };
    std::string header = "Date";
    std::string row = "2021-01-01";
    // The case starts with an empty error, meaning the read must succeed; its content is filled in
    // once the loop has built the header and the row.
    ReadCase c{"values", "", ""};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        header += ",c" + std::to_string(i);
        // The only comma inside a text, in "1,5", stands within quotes, so the row keeps one cell
        // per text.
        row += std::string(",") + values[i].text;
        c.column_names.push_back("c" + std::to_string(i));
        c.columns.push_back({values[i].expected});
    }
    c.content = header + "\n" + row + "\n";
    c.timestamps = {kJan1};
    run_cases({c});
}

// NUL bytes are kept as data, so a NUL in a value gives NaN and a NUL in a date fails that row.
// Cells of 10 MB must be handled in full. The row of 1048576 commas has 1048577 cells.
TEST(ReadTimeSeriesCsv, BadBytesTable) {
    const std::string ten_mb(10 * 1024 * 1024, 'x');
    const std::string one_mb_commas(1024 * 1024, ','); // a million cells: slow in the reference
    // The length is given explicitly because building a std::string from the literal "\0" alone
    // would stop at the NUL and give an empty string.
    const std::string nul("\0", 1);
    run_cases({
        {"nul_in_header", "Da" + nul + "te,a\n",
         "CSV must have header with first column 'Date' (found 'Da" + nul + "te')"},
        {"nul_after_header_cell", "Date" + nul + ",a\n",
         "CSV must have header with first column 'Date' (found 'Date" + nul + "')"},
        {"nul_in_value",
         "Date,a\n2021-01-01,1" + nul + "\n2021-01-02," + nul + "\n",
         "",
         {"a"},
         {kJan1, kJan1 + kDay},
         {{kNaN, kNaN}}},
        {"nul_in_date",
         "Date,a\n2021" + nul + "-01-01,1\n",
         "Failed to parse Date cell: '2021" + nul + "-01-01' at line 2 of {path}",
         {"a"},
         {},
         {{}}},
        {"nul_after_date_fails",
         "Date,a\n2021-01-01" + nul + "05:00:00,1\n",
         "Failed to parse Date cell: '2021-01-01" + nul + "05:00:00' at line 2 of {path}",
         {"a"},
         {},
         {{}}},
        {"nul_only_file", nul,
         "CSV must have header with first column 'Date' (found '" + nul + "')"},
        {"lone_carriage_return_line",
         "Date,a\n2021-01-01,1\n\r\n2021-01-02,2\n",
         "Row has 1 cells, expected 2",
         {"a"},
         {kJan1},
         {{1.0}}},
        {"carriage_return_inside_value", "Date,a\n2021-01-01,1\r2\n", "", {"a"}, {kJan1}, {{kNaN}}},
        // A file without a line feed whose lines end in carriage returns is read line by line.
        {"carriage_return_line_ends_only", "Date,a\r2021-01-01,1\r", "", {"a"}, {kJan1}, {{1.0}}},
        {"unclosed_quote_in_row",
         "Date,a\n\"2021-01-01,1\n2021-01-02,2\n",
         "Row has 1 cells, expected 2",
         {"a"},
         {},
         {{}}},
        {"unclosed_quote_in_header", "\"Date,a\n",
         "CSV must have header with first column 'Date' (found 'Date,a')"},
        {"unclosed_quote_in_last_value",
         "Date,a\n2021-01-01,\"1\n2021-01-02,2\n",
         "",
         {"a"},
         {kJan1, kJan1 + kDay},
         {{1.0, 2.0}}},
        {"high_bytes",
         "Date,\xe9t\xe9\n2021-01-01,\xff\xfe\n",
         "",
         {"\xe9t\xe9"},
         {kJan1},
         {{kNaN}}},
        {"ten_mb_value_cell",
         "Date,a\n2021-01-01," + ten_mb + "\n2021-01-02,3",
         "",
         {"a"},
         {kJan1, kJan1 + kDay},
         {{kNaN, 3.0}}},
        {"one_mb_of_commas",
         "Date,a\n2021-01-01,1\n" + one_mb_commas + "\n",
         "Row has " + std::to_string(one_mb_commas.size() + 1) + " cells, expected 2",
         {"a"},
         {kJan1},
         {{1.0}}},
        {"ten_mb_date_cell",
         "Date,a\n" + ten_mb + ",1\n",
         "Failed to parse Date cell: '" + ten_mb + "' at line 2 of {path}",
         {"a"},
         {},
         {{}}},
        {"ten_mb_header", "Date," + ten_mb + "\n2021-01-01,4", "", {ten_mb}, {kJan1}, {{4.0}}},
        {"ten_mb_of_digits",
         "Date,a\n2021-01-01,1" + std::string(10 * 1024 * 1024, '0') + "\n",
         "",
         {"a"},
         {kJan1},
         {{kNaN}}},
    });
}

// This throws with the compiler's message when the pattern is refused, so a bad layout ends the
// test instead of dereferencing an empty value.
vantrel::DateFormat layout(const char* text) {
    auto format = vantrel::compile_date_format(text);
    if (!format.is_ok()) throw std::invalid_argument(format.status.message);
    return *format.value;
}

TEST(ReadTimeSeriesCsv, DateColumnElsewhereTable) {
    vantrel::CsvReadOptions options;
    options.date_column = "Timestamp";
    constexpr std::int64_t kHour = 3600LL * 1000000000LL;
    run_cases(
        {
            {"date_column_in_the_middle",
             "Open,Timestamp,Close\n1,2021-01-01,2\n3,2021-01-02T06:00:00Z,\n",
             "",
             {"Open", "Close"},
             {kJan1, kJan1 + kDay + 6 * kHour},
             {{1.0, 3.0}, {2.0, kNaN}}},
            {"date_column_last",
             "a,b,Timestamp\n1,2,1609459200\n,4,\"2021-01-02 01:00:00+01:00\"\n",
             "",
             {"a", "b"},
             {kJan1, kJan1 + kDay},
             {{1.0, kNaN}, {2.0, 4.0}}},
            {"date_column_only", "Timestamp\n2021-01-01\n", "", {}, {kJan1}, {}},
            {"date_column_absent", "Date,Open,Close\n2021-01-01,1,2\n",
             "CSV has no date column 'Timestamp' (columns: Date, Open, Close)"},
            {"date_column_matched_exactly", "timestamp,Open\n2021-01-01,1\n",
             "CSV has no date column 'Timestamp' (columns: timestamp, Open)"},
            {"bad_date_names_its_line",
             "a,Timestamp\n1,2021-01-01\n\n2,2021-02-30\n",
             "Failed to parse Date cell: '2021-02-30' at line 4 of {path}",
             {"a"},
             {kJan1},
             {{1.0}}},
            {"row_count_still_checked",
             "a,Timestamp\n1\n",
             "Row has 1 cells, expected 2",
             {"a"},
             {},
             {{}}},
        },
        options);
}

// A layout replaces the other date forms entirely, so ISO dates and epoch numbers are refused.
// Cells are still trimmed and unquoted, and a day the month lacks, such as 02/29/2021, fails.
TEST(ReadTimeSeriesCsv, DateFormatTable) {
    vantrel::CsvReadOptions options;
    options.date_format = layout("%m/%d/%Y");
    run_cases(
        {
            {"layout_dates",
             "Date,a\n01/01/2021,1\n\"01/02/2021\",2\n 1/3/2021 ,3\n",
             "",
             {"a"},
             {kJan1, kJan1 + kDay, kJan1 + 2 * kDay},
             {{1.0, 2.0, 3.0}}},
            {"no_iso_fallback",
             "Date,a\n01/01/2021,1\n2021-01-02,2\n",
             "Failed to parse Date cell: '2021-01-02' at line 3 of {path}",
             {"a"},
             {kJan1},
             {{1.0}}},
            {"no_epoch_fallback",
             "Date,a\n1609459200,1\n",
             "Failed to parse Date cell: '1609459200' at line 2 of {path}",
             {"a"},
             {},
             {{}}},
            {"impossible_date_in_layout",
             "Date,a\n02/29/2021,1\n",
             "Failed to parse Date cell: '02/29/2021' at line 2 of {path}",
             {"a"},
             {},
             {{}}},
        },
        options);
    // The same options are reused after the first run with a named column and a new layout; the
    // second case shows %b accepting "jan" in lower case.
    options.date_column = "When";
    options.date_format = layout("%d-%b-%Y %H:%M");
    run_cases({{"layout_and_date_column",
                "x,When\n5,01-Jan-2021 00:30\n6,02-jan-2021 00:00\n",
                "",
                {"x"},
                {kJan1 + 1800LL * 1000000000LL, kJan1 + kDay},
                {{5.0, 6.0}}}},
              options);
}

// The message ends with a hint when the header looks separated by semicolons or tabs, or when a
// name could serve as date_column; "x" gets no hint.
TEST(ReadTimeSeriesCsv, HeaderMessagesTable) {
    const std::string start = "CSV must have header with first column 'Date' (found ";
    run_cases({
        {"semicolons", "Date;Open;Close\n2021-01-01;1;2\n",
         start + "'Date;Open;Close'; the file looks ';'-separated, and only ',' separates cells)"},
        {"tabs", "Date\tOpen\tClose\n",
         start +
             "'Date\tOpen\tClose'; the file looks tab-separated, and only ',' separates cells)"},
        {"date_not_first", "Open,Date,Close\n", start + "'Open'; pass date_column='Date')"},
        {"timestamp_first", "Timestamp,Open\n",
         start + "'Timestamp'; pass date_column='Timestamp')"},
        {"no_candidate", "x,y\n", start + "'x')"},
    });
}

// A column the caller reads, or the date column, that the header holds twice is refused with
// every place it stands, counted from 1 across the header as written; a repeated column nobody
// reads, or names that differ in case, read as before.
TEST(ReadTimeSeriesCsv, DuplicateColumnsTable) {
    // Only columns named here, and the date column, are refused when they appear twice.
    vantrel::CsvReadOptions options;
    options.used_columns = {"open", "close", "volume"};
    const std::string twice = "Column 'close' appears twice in the header of {path} ";
    // Columns are numbered from 1, with Date as column 1. In first_in_header_order, volume first
    // appears before open, but open is reported because its repeat, at column 4, comes before
    // volume's, at column 5.
    run_cases(
        {
            {"target_twice", "Date,open,close,close\n2021-01-01,1,2,9000\n",
             twice + "(columns 3 and 4)"},
            {"apart", "Date,close,open,close\n", twice + "(columns 2 and 4)"},
            {"quoted", "Date,open,\"close\",close\n", twice + "(columns 3 and 4)"},
            {"three_times", "Date,close,open,close,close\n",
             "Column 'close' appears 3 times in the header of {path} (columns 2, 4 and 5)"},
            {"date_twice", "Date,open,Date,close\n",
             "Column 'Date' appears twice in the header of {path} (columns 1 and 3)"},
            {"first_in_header_order", "Date,volume,open,open,volume\n",
             "Column 'open' appears twice in the header of {path} (columns 3 and 4)"},
            {"unused_twice", "Date,open,x,x\n2021-01-01,1,2,3\n", "", {"open", "x", "x"},
             {kJan1}, {{1.0}, {2.0}, {3.0}}},
            {"case_differs", "Date,close,Close\n2021-01-01,1,2\n", "", {"close", "Close"},
             {kJan1}, {{1.0}, {2.0}}},
        },
        options);
    // used_columns stays set, and the named date column "ts" is itself checked for repeats.
    options.date_column = "ts";
    run_cases({{"named_date_twice", "open,ts,close,ts\n",
                "Column 'ts' appears twice in the header of {path} (columns 2 and 4)"}},
              options);
    // The header alone, as a load reads it, is refused alike.
    TempDir tmp;
    const auto path = tmp / "twice.csv";
    write_file(path, "Date,open,close,close\n2021-01-01,1,2,3\n");
    std::vector<std::string> names;
    std::string error;
    // Resetting date_column brings back the rule that the first column must be Date, so only the
    // duplicated 'close' is refused.
    options.date_column.reset();
    EXPECT_FALSE(vantrel::detail::read_csv_column_names(path, options, names, error));
    EXPECT_EQ(error, "Column 'close' appears twice in the header of " + path.string() +
                         " (columns 3 and 4)");
}

// Counting is per column. In a only "abc" and "12abc" count, so NA, "-" and an empty quoted cell
// are not counted. In b only the thousands-separated number and "x" count, so nan, 1e999, None and
// NaN are not. Nothing counts in c. first_unparseable holds the first counted text, or "" when
// there is none.
TEST(ReadTimeSeriesCsv, UnparseableCellsCounted) {
    TempDir tmp;
    const auto path = tmp / "cells.csv";
    write_file(path, "Date,a,b,c\n"
                     "2021-01-01,abc,\"1,371,330,506\",1\n"
                     "2021-01-02,NA,x,2\n"
                     "2021-01-03,-,nan,N/a\n"
                     "2021-01-04,inf,1e999,#N/A\n"
                     "2021-01-05,12abc,None,NULL\n"
                     "2021-01-06,\"\",NaN,-inf\n");
    const auto empty = tmp / "header_only.csv";
    write_file(empty, "Date,a,b\n");
    for (const auto& reader : readers()) {
        SCOPED_TRACE(reader.name);
        CsvFrame frame;
        frame.unparseable_cells = {9};
        frame.first_unparseable = {"stale"};
        std::string error;
        ASSERT_TRUE(reader.read(path, &frame, error, {})) << error;
        EXPECT_EQ(frame.unparseable_cells, (std::vector<std::uint64_t>{2, 2, 0}));
        EXPECT_EQ(frame.first_unparseable, (std::vector<std::string>{"abc", "1,371,330,506", ""}));
        // The same frame is read again, so the header-only file must replace the earlier counts
        // with one zero per column.
        ASSERT_TRUE(reader.read(empty, &frame, error, {})) << error;
        EXPECT_EQ(frame.unparseable_cells, (std::vector<std::uint64_t>{0, 0}));
        EXPECT_EQ(frame.first_unparseable, (std::vector<std::string>{"", ""}));
    }
    // The stamped form takes the options too.
    vantrel::CsvReadOptions options;
    options.date_column = "b";
    CsvFrame frame;
    std::string error;
    vantrel::FileStamp stamp;
    write_file(empty, "a,b\n1,2021-01-01\n");
    // The stamp records the file's size in bytes: "a,b\n" is 4 bytes and "1,2021-01-01\n" is 13,
    // which makes 17.
    ASSERT_TRUE(CsvIO::read_time_series_csv_stamped(empty, &frame, error, stamp, options)) << error;
    EXPECT_EQ(frame.column_names, std::vector<std::string>{"a"});
    EXPECT_EQ(frame.timestamps, std::vector<std::int64_t>{kJan1});
    EXPECT_EQ(stamp.size, 17u);
}

// The message lists Date first, then the columns, cut after 20 names. With 25 columns, Date and c0
// to c18 are shown and "and 6 more" covers c19 to c24. A closest name is suggested only for a near
// spelling or a case difference; "xyz" and "ab" get none.
TEST(ColumnNotFoundMessage, Table) {
    std::vector<std::string> many;
    for (int i = 0; i < 25; ++i) many.push_back("c" + std::to_string(i));
    struct Case {
        const char* kind;
        const char* name;
        std::vector<std::string> columns;
        std::string message;
    };
    const Case cases[] = {
        {"Feature",
         "Open",
         {"close", "open", "volume"},
         "Feature column not found in CSV: Open (columns: Date, close, open, volume; closest: "
         "'open')"},
        {"Target",
         "clos",
         {"open", "close"},
         "Target column not found in CSV: clos (columns: Date, open, close; closest: 'close')"},
        {"Feature",
         "Volumne",
         {"open", "volume"},
         "Feature column not found in CSV: Volumne (columns: Date, open, volume; closest: "
         "'volume')"},
        {"Feature",
         "OPEN",
         {"opem", "Open"},
         "Feature column not found in CSV: OPEN (columns: Date, opem, Open; closest: 'Open')"},
        {"Feature",
         "xyz",
         {"open", "close"},
         "Feature column not found in CSV: xyz (columns: Date, open, close)"},
        {"Feature", "ab", {"xy"}, "Feature column not found in CSV: ab (columns: Date, xy)"},
        {"Feature", "zz", many,
         "Feature column not found in CSV: zz (columns: Date, c0, c1, c2, c3, c4, c5, c6, c7, c8, "
         "c9, c10, c11, c12, c13, c14, c15, c16, c17, c18 and 6 more)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vantrel::column_not_found_message(c.kind, c.name, "Date", c.columns), c.message);
    }
}

// An open failure still clears the frame's timestamps. The message ends with the system text for
// ENOENT, and a directory is refused with its own message.
TEST(ReadTimeSeriesCsv, OpenFailuresAndDirectories) {
    TempDir tmp;
    const auto missing = tmp / "missing.csv";
    for (const auto& reader : readers()) {
        SCOPED_TRACE(reader.name);
        CsvFrame frame;
        frame.timestamps = {7};
        std::string error;
        EXPECT_FALSE(reader.read(missing, &frame, error, {}));
        EXPECT_EQ(error, "Failed to open CSV: " + missing.string() + ": " +
                             std::generic_category().message(ENOENT));
        EXPECT_TRUE(frame.timestamps.empty());
        // A directory is no CSV file, refused before it is read.
        EXPECT_FALSE(reader.read(tmp.path(), &frame, error, {}));
        EXPECT_EQ(error, "CSV is not a regular file: " + tmp.path().string());
    }
}

TEST(ReadTimeSeriesCsv, ValuesIgnoreTheProcessLocale) {
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8",  "fr_FR.UTF-8", "fr_FR.utf8",
                                "nl_NL.UTF-8", "ru_RU.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8",
                                "de_DE",       "fr_FR"};
    // The locale name is copied into a string, because the pointer setlocale returns may be
    // overwritten by the later calls.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const char* chosen = nullptr;
    for (const char* name : candidates) {
        if (std::setlocale(LC_ALL, name) != nullptr &&
            std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
            chosen = name;
            break;
        }
    }
    // Without an installed one, compile de_DE into a private directory that LOCPATH names.
    TempDir locales;
    // A compiled locale is only tried when no installed one fits and LOCPATH is not already set,
    // so an existing LOCPATH is never overwritten or removed.
    const bool set_locpath = chosen == nullptr && std::getenv("LOCPATH") == nullptr;
    if (set_locpath) {
        const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                    (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            ::setenv("LOCPATH", locales.path().c_str(), 1);
            if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr &&
                std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
                chosen = "de_DE.UTF-8 (compiled for the test)";
            }
        }
    }
    // The original locale is restored before skipping, so later tests run under it.
    if (chosen == nullptr) {
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no locale with a comma decimal separator is available";
    }
    TempDir tmp;
    const auto path = tmp / "locale.csv";
    // Under a comma-decimal locale, "1.5" must still read as 1.5, the quoted "1,5" must stay NaN,
    // and 0x1.8p1 is 1.5 times 2, which is 3.0.
    write_file(path, "Date,a,b,c\n2021-01-01,1.5,\"1,5\",0x1.8p1\n");
    for (const auto& reader : readers()) {
        SCOPED_TRACE(std::string(reader.name) + " under " + chosen);
        CsvFrame frame;
        std::string error;
        ASSERT_TRUE(reader.read(path, &frame, error, {})) << error;
        EXPECT_EQ(frame.columns[0][0], 1.5);
        EXPECT_TRUE(std::isnan(frame.columns[1][0]));
        EXPECT_EQ(frame.columns[2][0], 3.0);
    }
    // The locale is restored, and LOCPATH removed only when this test set it.
    std::setlocale(LC_ALL, saved.c_str());
    if (set_locpath) ::unsetenv("LOCPATH");
}

TEST(ReadTimeSeriesCsv, NullFrameIsAProgrammingError) {
    std::string error;
    // A null frame throws instead of returning false with a message.
    EXPECT_THROW(CsvIO::read_time_series_csv("x.csv", nullptr, error), std::invalid_argument);
}

// Four threads each read their own file five times. Each thread writes only its own slot in
// failures, so no counter is shared between threads, and paths is only read while they run.
TEST(ReadTimeSeriesCsv, ConcurrentReadsOfDifferentFiles) {
    TempDir tmp;
    std::vector<std::filesystem::path> paths;
    for (int f = 0; f < 4; ++f) {
        std::string content = "Date,a,b\n";
        for (int r = 0; r < 2000; ++r)
            content += std::to_string(1609459200 + r * 86400) + "," + std::to_string(r * f) +
                       ".25," + std::to_string(-r) + "\n";
        paths.push_back(tmp / ("f" + std::to_string(f) + ".csv"));
        write_file(paths.back(), content);
    }
    std::vector<int> failures(paths.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t f = 0; f < paths.size(); ++f) {
        threads.emplace_back([&, f] {
            for (int round = 0; round < 5; ++round) {
                CsvFrame frame;
                std::string error;
                const bool ok = CsvIO::read_time_series_csv(paths[f], &frame, error);
                if (!ok || frame.timestamps.size() != 2000 ||
                    frame.columns[0][1999] != 1999.0 * static_cast<double>(f) + 0.25 ||
                    frame.columns[1][1999] != -1999.0)
                    ++failures[f];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t f = 0; f < paths.size(); ++f) EXPECT_EQ(failures[f], 0) << "file " << f;
}

} // namespace
