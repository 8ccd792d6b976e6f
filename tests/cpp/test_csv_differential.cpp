// The fast reader against the reference path: value texts one by one, then whole random files,
// compared bit for bit (values) and byte for byte (messages).

#include "vantrel/csv_io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_csv_text_generators.hpp"
#include "test_support.hpp"
#include "vantrel_internal/input_detail.hpp"

using vantrel::CsvFrame;
using vantrel::CsvIO;
using vantrel::detail::parse_value;
using vantrel::detail::parse_value_reference;
using vantrel_test::DateTextGenerator;
using vantrel_test::TempDir;
using vantrel_test::ValueTextGenerator;

namespace {

// Copies the double's bytes into an integer so that comparisons tell -0.0 from 0.0 and treat a NaN
// as equal to a NaN with the same bits, which == cannot do; memcpy reads the representation
// without breaking aliasing rules.
std::uint64_t bits_of(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// The fixed seed makes the 300000 texts the same on every run, so a reported case number and seed
// are enough to reproduce a mismatch.
TEST(CsvDifferential, ValueTexts) {
    constexpr std::uint64_t kSeed = 1234567;
    constexpr int kCount = 300000;
    ValueTextGenerator generator(kSeed);
    int mismatches = 0;
    for (int i = 0; i < kCount; ++i) {
        const std::string text = generator.next();
        const double fast = parse_value(text);
        const double reference = parse_value_reference(text);
        // The counter is only incremented when the bits differ, because && stops at the first
        // false operand; only the first 20 mismatches get a message. With 25 mismatches, for
        // example, 20 messages are printed and the check below reports 25.
        if (bits_of(fast) != bits_of(reference) && ++mismatches <= 20)
            ADD_FAILURE() << "value text '" << vantrel_test::printable(text) << "' (case " << i
                          << ", seed " << kSeed << "): fast " << fast << ", reference "
                          << reference;
    }
    // This check catches mismatches past the twentieth, which got no message of their own.
    EXPECT_EQ(mismatches, 0);
}

// Random files: mostly plausible rows, with every kind of oddity mixed in at low rates.
class CsvFileGenerator {
public:
    // The three generators get seed, seed + 1 and seed + 2, so their streams differ while the
    // whole sequence of files still depends on one seed.
    explicit CsvFileGenerator(std::uint64_t seed)
        : rng_(seed), dates_(seed + 1), values_(seed + 2) {}

    /// A random file; with `date_elsewhere` its timestamp column is named "Stamp" and may
    /// stand at any position.
    std::string next(bool date_elsewhere = false) {
        // This picks 0 to 5 value columns; with the date column, each full row has columns + 1
        // cells.
        const std::size_t columns = pick(6);
        // The date cell's index runs from 0 to columns and is shared by the header and every row;
        // without date_elsewhere it is always 0.
        date_position_ = date_elsewhere ? pick(columns + 1) : 0;
        std::string out = date_elsewhere ? named_header(columns) : header(columns);
        // One file in four gets 0 to 2 rows, so header-only and nearly empty files come up often;
        // the others get 0 to 119 rows.
        const auto rows = pick(4) == 0 ? pick(3) : pick(120);
        const bool crlf = pick(4) == 0;
        for (std::uint64_t r = 0; r < rows; ++r) {
            // The extra terminator makes a blank line before the row; in a CRLF file it is a line
            // holding only a carriage return.
            if (pick(40) == 0) out += crlf ? "\r\n" : "\n"; // an empty (or CR-only) line
            std::size_t cells = columns + 1;
            // About one row in 200 gets 0 to columns + 2 cells. That range includes the correct
            // count, so such a row is sometimes well formed by chance.
            if (pick(200) == 0) cells = pick(columns + 3); // a wrong cell count
            for (std::size_t c = 0; c < cells; ++c) {
                if (c) out += ',';
                out += c == date_position_ ? date_cell(r) : value_cell();
            }
            // The last row loses its terminator one time in three, which covers a final line
            // without a line feed.
            if (r + 1 < rows || pick(3) != 0) out += crlf ? "\r\n" : "\n";
        }
        // A NUL byte, and on the next line a stray quote, can each land anywhere in the file,
        // including at its very end or inside the header.
        if (pick(50) == 0) out.insert(pick(out.size() + 1), 1, '\0');
        if (pick(50) == 0) out.insert(pick(out.size() + 1), 1, '"');
        return out;
    }

private:
    std::mt19937_64 rng_;
    DateTextGenerator dates_;
    ValueTextGenerator values_;
    std::size_t date_position_ = 0;

    // n must be at least 1; every call passes a constant or a size plus one.
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

    // One cell in 3000 gets an opening quote with no closing one. Otherwise one in 30 is quoted,
    // one in 30 gets a leading space and a trailing tab, and the rest are left as they are.
    std::string decorate(std::string cell) {
        if (pick(3000) == 0) return "\"" + cell; // an unclosed quote: the row ends up short
        switch (pick(30)) {
        case 0:
            return "\"" + cell + "\"";
        case 1:
            return " " + cell + "\t";
        default:
            return cell;
        }
    }
    std::string header(std::size_t columns) {
        // Six of the eleven entries are the plain name, so about 6 in 11 headers are well formed.
        // The byte order mark is a separate literal because D and a are hex digits, and "\xBF"
        // followed directly by "Da" would be read as one longer escape.
        static const char* firsts[] = {"Date",
                                       "Date",
                                       "Date",
                                       "Date",
                                       "Date",
                                       "Date",
                                       "\"Date\"",
                                       " Date ",
                                       "date",
                                       "\xEF\xBB\xBF"
                                       "Date"};
        std::string out = firsts[pick(std::size(firsts))];
        for (std::size_t c = 0; c < columns; ++c) out += ",col" + std::to_string(c);
        return out + "\n";
    }
    // This writes columns + 1 names with the timestamp name at date_position_. One time in 20 the
    // name is lower case, which an exact match on "Stamp" does not accept.
    std::string named_header(std::size_t columns) {
        std::string out;
        for (std::size_t c = 0; c <= columns; ++c) {
            if (c) out += ',';
            out += c == date_position_ ? (pick(20) == 0 ? "stamp" : "Stamp")
                                       : "col" + std::to_string(c);
        }
        return out + "\n";
    }
    // One cell in 250 comes from the date text generator. Otherwise the month advances every 28
    // rows and the day is row % 28 + 1, so row 30 gives month 2, day 3 and row 336 wraps back to
    // January.
    std::string date_cell(std::uint64_t row) {
        if (pick(250) == 0) return decorate(dates_.next());
        char buf[64];
        const int month = static_cast<int>(row / 28 % 12) + 1;
        // Now and then a day that the month may not have.
        const int day =
            pick(300) == 0 ? 29 + static_cast<int>(pick(3)) : static_cast<int>(row % 28) + 1;
        const int hour = static_cast<int>(pick(24));
        const int minute = static_cast<int>(pick(60));
        // Seconds run up to 60, so a leap second appears now and then.
        const int second = static_cast<int>(pick(61));
        static const char* t_suffixes[] = {"",      "",    "Z",   ".5",          "+01:00",
                                           "-0800", "+05", ",5",  ".123456789Z", " Z",
                                           "\r",    " x",  "+24", ".1234567890", "z"};
        static const char* epoch_scales[] = {"", "000", "000000", "000000000"};
        // Cases 0, 1 and 2 each come up one time in six: a space-separated time with a suffix one
        // time in four, a T-separated time with a suffix from the table every time, and epoch
        // seconds starting at 1609459200, rising 60 per row, sometimes negative and sometimes
        // scaled up by 3, 6 or 9 zeros. The remaining half are plain dates.
        switch (pick(6)) {
        case 0:
            std::snprintf(buf, sizeof buf, "2021-%02d-%02d %02d:%02d:%02d%s", month, day, hour,
                          minute, second,
                          pick(4) == 0 ? t_suffixes[pick(std::size(t_suffixes))] : "");
            break;
        case 1:
            std::snprintf(buf, sizeof buf, "2021-%02d-%02dT%02d:%02d:%02d%s", month, day, hour,
                          minute, second, t_suffixes[pick(std::size(t_suffixes))]);
            break;
        case 2:
            std::snprintf(buf, sizeof buf, "%s%llu%s", pick(8) == 0 ? "-" : "",
                          static_cast<unsigned long long>(1609459200 + row * 60),
                          epoch_scales[pick(std::size(epoch_scales))]);
            break;
        default:
            std::snprintf(buf, sizeof buf, "2021-%02d-%02d", month, day);
        }
        return decorate(buf);
    }
    // One value cell in 20 is empty. The commas and line feeds the value generator produces are
    // turned into '5' except one time in 50.
    std::string value_cell() {
        if (pick(20) == 0) return "";
        std::string v = values_.next();
        // Commas and line feeds would change the row's shape: keep them rare.
        for (auto& c : v)
            if ((c == ',' || c == '\n') && pick(50) != 0) c = '5';
        return decorate(v);
    }
};

// error starts as "unset", so a reader that never writes it leaves the same text in both outcomes
// being compared.
struct ReadOutcome {
    bool ok = false;
    std::string error = "unset";
    CsvFrame frame;
};

/// Equal outcomes: the same result, message, names, timestamps and value bits.
void expect_same(const ReadOutcome& got, const ReadOutcome& want, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(got.ok, want.ok);
    ASSERT_TRUE(got.error == want.error) << vantrel_test::printable(got.error) << "\n    expected "
                                         << vantrel_test::printable(want.error);
    ASSERT_EQ(got.frame.column_names, want.frame.column_names);
    ASSERT_EQ(got.frame.unparseable_cells, want.frame.unparseable_cells);
    ASSERT_EQ(got.frame.first_unparseable, want.frame.first_unparseable);
    ASSERT_EQ(got.frame.timestamps, want.frame.timestamps);
    ASSERT_EQ(got.frame.columns.size(), want.frame.columns.size());
    for (std::size_t c = 0; c < got.frame.columns.size(); ++c) {
        ASSERT_EQ(got.frame.columns[c].size(), want.frame.columns[c].size());
        for (std::size_t r = 0; r < got.frame.columns[c].size(); ++r)
            ASSERT_EQ(bits_of(got.frame.columns[c][r]), bits_of(want.frame.columns[c][r]))
                << "column " << c << " row " << r;
    }
}

// Each file is read three ways. The reference result is the expectation, and the fast reader and
// the chunked reader must match it in success, message and every field of the frame.
TEST(CsvDifferential, RandomFiles) {
    constexpr std::uint64_t kSeed = 424242;
    constexpr int kFiles = 400;
    // Small buffers move the line boundaries across reads and make the buffer grow.
    constexpr std::size_t kChunkSizes[] = {1, 2, 3, 5, 8, 13, 64, 257, 4096};
    CsvFileGenerator generator(kSeed);
    TempDir tmp;
    int successes = 0;
    for (int f = 0; f < kFiles; ++f) {
        const std::string content = generator.next();
        const auto path = tmp / ("random" + std::to_string(f) + ".csv");
        vantrel_test::write_file(path, content);
        SCOPED_TRACE("file " + std::to_string(f) + " (seed " + std::to_string(kSeed) +
                     "): " + vantrel_test::printable(content.substr(0, 400)));
        ReadOutcome reference;
        reference.ok = vantrel::detail::read_time_series_csv_reference(path, &reference.frame,
                                                                       reference.error);
        ReadOutcome fast;
        fast.ok = CsvIO::read_time_series_csv(path, &fast.frame, fast.error);
        expect_same(fast, reference, "fast reader");
        // The buffer size cycles with the file index, so files 0, 9, 18 and so on use a 1-byte
        // buffer, and every size is used about 44 times.
        const std::size_t chunk = kChunkSizes[static_cast<std::size_t>(f) % std::size(kChunkSizes)];
        ReadOutcome chunked;
        chunked.ok = vantrel::detail::read_time_series_csv_chunked(path, &chunked.frame,
                                                                   chunked.error, chunk);
        expect_same(chunked, reference, "fast reader, " + std::to_string(chunk) + "-byte buffer");
        successes += reference.ok ? 1 : 0;
    }
    // Both outcomes must be well represented for the comparison to mean something.
    std::printf("%d of %d random files read successfully\n", successes, kFiles);
    // With 400 files, the share of reads that succeed must lie strictly between 80 and 320, so
    // neither the success path nor the failure path is compared only rarely.
    EXPECT_GT(successes, kFiles / 5);
    EXPECT_LT(successes, kFiles * 4 / 5);
}

// The date column at any position, and an explicit layout: the same agreement.
TEST(CsvDifferential, RandomFilesWithOptions) {
    constexpr std::uint64_t kSeed = 515151;
    constexpr int kFiles = 300;
    constexpr std::size_t kChunkSizes[] = {1, 3, 8, 64, 4096};
    // Both option sets name "Stamp" as the date column; the second also fixes a layout, so
    // ISO-style cells with a suffix and epoch cells test how the layout path rejects them.
    vantrel::CsvReadOptions named;
    named.date_column = "Stamp";
    vantrel::CsvReadOptions layout = named;
    // The compiled format is dereferenced without a check, so the pattern must compile.
    layout.date_format = *vantrel::compile_date_format("%Y-%m-%d %H:%M:%S").value;
    CsvFileGenerator generator(kSeed);
    TempDir tmp;
    int successes = 0;
    for (int f = 0; f < kFiles; ++f) {
        const std::string content = generator.next(true);
        const auto path = tmp / ("named" + std::to_string(f) + ".csv");
        vantrel_test::write_file(path, content);
        SCOPED_TRACE("file " + std::to_string(f) + " (seed " + std::to_string(kSeed) +
                     "): " + vantrel_test::printable(content.substr(0, 400)));
        // Every file is read under both option sets, so successes is counted over 2 * kFiles
        // reads.
        for (const auto* options : {&named, &layout}) {
            ReadOutcome reference;
            reference.ok = vantrel::detail::read_time_series_csv_reference(
                path, &reference.frame, reference.error, *options);
            ReadOutcome fast;
            fast.ok = CsvIO::read_time_series_csv(path, &fast.frame, fast.error, *options);
            expect_same(fast, reference, options->date_format ? "layout" : "date column");
            const std::size_t chunk =
                kChunkSizes[static_cast<std::size_t>(f) % std::size(kChunkSizes)];
            ReadOutcome chunked;
            chunked.ok = vantrel::detail::read_time_series_csv_chunked(
                path, &chunked.frame, chunked.error, chunk, nullptr, *options);
            expect_same(chunked, reference, "chunked, " + std::to_string(chunk) + "-byte buffer");
            successes += reference.ok ? 1 : 0;
        }
    }
    std::printf("%d of %d random reads with options succeeded\n", successes, 2 * kFiles);
    // The bounds are 60 and 480 out of 600 reads.
    EXPECT_GT(successes, kFiles / 5);
    EXPECT_LT(successes, kFiles * 2 * 4 / 5);
}

// The whole file is read once by the reference reader. Then the chunked reader runs with every
// buffer size from 1 to 40, so the read boundaries fall at every offset of these short files,
// including inside a CRLF pair and inside the byte order mark.
TEST(CsvDifferential, TableCasesWithTinyBuffers) {
    // Every boundary position of a few small files, with buffers of 1 to 40 bytes.
    const std::string files[] = {
        "Date,a,b\n2021-01-01,1,2\n2021-01-02 05:06:07,3.5,-4\n\n2021-01-03,,\n",
        "Date,a,b\r\n2021-01-01,1,2\r\n2021-01-02,3,4\r\n",
        "Date,a,b\r\n2021-01-01,1,2\r\n\r\n",
        // Lines ended by carriage returns alone.
        "Date,a,b\r2021-01-01,1,2\r2021-01-02,3,4\r",
        "\xEF\xBB\xBF"
        "Date,a\r2021-01-01,1\r\r2021-01-02, 2 ",
        "\"Date\",a\n\"2021-01-01\",\"1,5\"\n2021-01-02T01:00:00,7",
        "Date\n2021-01-01\n1609459200\n",
        "Date,a\n2021-01-01,1\n2021-01-02,1,2\n",
        "Date,a\n2021-01-01,1\nbad,2\n",
        "Date,a,b\n2021-01-01T05:06:07.5Z,x,1\n2021-01-02 05:06:07-08:00,,NA\n2021-02-30,1,2\n",
        "a,Date\n1,2021-01-01T00:00:00+01:00\r\n\"1,5\",2021-01-02\n",
        "Date,a",
        "\xEF\xBB\xBF"
        "Date,a\n2021-01-01,1\n",
        "\n",
        "",
    };
    TempDir tmp;
    int index = 0;
    for (const auto& content : files) {
        const auto path = tmp / ("table" + std::to_string(index++) + ".csv");
        vantrel_test::write_file(path, content);
        ReadOutcome reference;
        reference.ok = vantrel::detail::read_time_series_csv_reference(path, &reference.frame,
                                                                       reference.error);
        for (std::size_t chunk = 1; chunk <= 40; ++chunk) {
            ReadOutcome chunked;
            chunked.ok = vantrel::detail::read_time_series_csv_chunked(path, &chunked.frame,
                                                                       chunked.error, chunk);
            expect_same(chunked, reference,
                        vantrel_test::printable(content) + " with a " + std::to_string(chunk) +
                            "-byte buffer");
        }
    }
}

} // namespace
