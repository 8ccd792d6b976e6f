// Gzip-compressed CSV files: read into the same frame as the plain file, member after member,
// and refused with a message naming the file when damaged.

#include "vantrel/csv_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "test_support.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/input_detail.hpp"

using vantrel::CsvFrame;
using vantrel::CsvIO;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

/// `text` as one gzip member, as `gzip` writes it.
std::string gzip(const std::string& text, int level = Z_DEFAULT_COMPRESSION) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

/// `text` cut at `cuts` (increasing byte positions) into gzip members, one after the other.
std::string gzip_members(const std::string& text, const std::vector<std::size_t>& cuts) {
    std::string out;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        out += gzip(text.substr(from, cut - from));
        from = cut;
    }
    return out + gzip(text.substr(from));
}

bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

void expect_same_frame(const CsvFrame& got, const CsvFrame& want) {
    EXPECT_EQ(got.timestamps, want.timestamps);
    EXPECT_EQ(got.column_names, want.column_names);
    EXPECT_EQ(got.unparseable_cells, want.unparseable_cells);
    EXPECT_EQ(got.first_unparseable, want.first_unparseable);
    ASSERT_EQ(got.columns.size(), want.columns.size());
    for (std::size_t c = 0; c < want.columns.size(); ++c) {
        ASSERT_EQ(got.columns[c].size(), want.columns[c].size()) << "column " << c;
        for (std::size_t r = 0; r < want.columns[c].size(); ++r)
            ASSERT_TRUE(same_value(got.columns[c][r], want.columns[c][r]))
                << "column " << c << " row " << r;
    }
}

/// A CSV text of `rows` daily rows of three value columns, some cells empty or unparseable.
std::string daily_rows(int rows) {
    std::string text = "Date,open,close,volume\n";
    for (int r = 0; r < rows; ++r) {
        text += std::to_string(1609459200LL + r * 86400LL) + "," + std::to_string(r) + ".5," +
                (r % 7 == 0 ? std::string("oops") : std::to_string(r * 3)) + "," +
                (r % 5 == 0 ? std::string() : std::to_string(1000 + r)) + "\n";
    }
    return text;
}

struct Shape {
    const char* name;
    std::string text;
};

std::vector<Shape> shapes() {
    return {
        {"daily rows", daily_rows(500)},
        {"no final line feed", "Date,a\n2021-01-01,1\n2021-01-02,2"},
        {"carriage returns and line feeds", "Date,a,b\r\n2021-01-01,1,x\r\n2021-01-02,,3\r\n"},
        {"carriage returns alone", "Date,a\r2021-01-01,1\r2021-01-02,2\r"},
        {"byte order mark, quotes, empty lines",
         "\xEF\xBB\xBF" "Date,\"a\",b\n\n\"2021-01-01\", \"1,5\" ,NA\n\n2021-01-03,2,-\n"},
        {"header only", "Date,a,b\n"},
        {"one very long row",
         "Date," + std::string(50000, 'c') + "\n2021-01-01,1\n"},
    };
}

TEST(GzipCsv, ReadsAsThePlainFile) {
    TempDir tmp;
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const auto plain = tmp / "plain.csv";
        write_file(plain, shape.text);
        CsvFrame want;
        std::string error;
        ASSERT_TRUE(CsvIO::read_time_series_csv(plain, &want, error)) << error;

        const std::vector<std::pair<const char*, std::string>> forms = {
            {"one member", gzip(shape.text)},
            {"stored, no compression", gzip(shape.text, 0)},
            {"three members", gzip_members(shape.text, {shape.text.size() / 3,
                                                        shape.text.size() / 2})},
            // An empty member anywhere, and a last member far smaller than the file: the
            // trailer's size is only a first guess at the buffer.
            {"empty members", gzip("") + gzip_members(shape.text, {1, 1}) + gzip("")},
        };
        for (const auto& [form, bytes] : forms) {
            SCOPED_TRACE(form);
            // The magic bytes decide, whatever the name says.
            for (const char* name : {"data.csv.gz", "data.csv"}) {
                const auto path = tmp / name;
                write_file(path, bytes);
                CsvFrame got;
                vantrel::FileStamp stamp;
                ASSERT_TRUE(CsvIO::read_time_series_csv_stamped(path, &got, error, stamp))
                    << error;
                expect_same_frame(got, want);
                // The stamp is the file on disk, compressed.
                EXPECT_EQ(stamp.size, bytes.size());
                // The buffer size of the plain reader changes nothing for a gzip file.
                ASSERT_TRUE(vantrel::detail::read_time_series_csv_chunked(path, &got, error, 7))
                    << error;
                expect_same_frame(got, want);

                std::vector<std::string> names;
                ASSERT_TRUE(vantrel::detail::read_csv_column_names(path, {}, names, error))
                    << error;
                EXPECT_EQ(names, want.column_names);
                std::filesystem::remove(path);
            }
        }
    }
}

TEST(GzipCsv, FailsAsThePlainFileWithTheSameMessage) {
    TempDir tmp;
    const std::vector<Shape> cases = {
        {"empty", ""},
        {"no date header", "Time,a\n2021-01-01,1\n"},
        {"bad date cell", "Date,a\n2021-01-01,1\nyesterday,2\n"},
        {"too many cells", "Date,a\n2021-01-01,1,2\n"},
    };
    for (const Shape& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tmp / "t.csv";
        write_file(path, c.text);
        CsvFrame frame;
        std::string plain_error;
        EXPECT_FALSE(CsvIO::read_time_series_csv(path, &frame, plain_error));
        write_file(path, gzip(c.text));
        std::string gzip_error;
        EXPECT_FALSE(CsvIO::read_time_series_csv(path, &frame, gzip_error));
        EXPECT_EQ(gzip_error, plain_error);
    }
}

TEST(GzipCsv, DamagedFileFailsNamingTheFile) {
    TempDir tmp;
    const std::string text = daily_rows(2000);
    const std::string good = gzip(text);
    std::string flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string bad_checksum = good;
    bad_checksum[bad_checksum.size() - 8] = static_cast<char>(bad_checksum[bad_checksum.size() - 8] ^ 1);
    std::string bad_size = good;
    bad_size[bad_size.size() - 1] = static_cast<char>(bad_size[bad_size.size() - 1] ^ 1);

    struct Damage {
        const char* name;
        std::string bytes;
        const char* reason; // the part of the message after "<path>: ", empty for any
    };
    const std::vector<Damage> cases = {
        {"magic bytes only", "\x1f\x8b", "unexpected end of the compressed data"},
        {"cut in the header", good.substr(0, 6), "unexpected end of the compressed data"},
        {"cut in the data", good.substr(0, good.size() / 2),
         "unexpected end of the compressed data"},
        {"trailer missing", good.substr(0, good.size() - 8),
         "unexpected end of the compressed data"},
        {"trailer cut", good.substr(0, good.size() - 3), "unexpected end of the compressed data"},
        {"flipped byte in the data", flipped, ""},
        {"wrong checksum", bad_checksum, "incorrect data check"},
        {"wrong length", bad_size, "incorrect length check"},
        {"bytes after the last member", good + "trailing text\n",
         "bytes after the end of the compressed data"},
        {"a second member cut short", good + good.substr(0, 20),
         "unexpected end of the compressed data"},
        {"bad method in the header", std::string("\x1f\x8b\x09\x00", 4) + good.substr(4), ""},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tmp / "damaged.csv.gz";
        write_file(path, c.bytes);
        const std::string prefix = "Failed to decompress " + path.string() + ": ";
        CsvFrame frame;
        std::string error;
        EXPECT_FALSE(CsvIO::read_time_series_csv(path, &frame, error));
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
        if (*c.reason != '\0') {
            EXPECT_EQ(error, prefix + c.reason);
        }
        EXPECT_GT(error.size(), prefix.size());
        // A small file is inflated whole even for its header, which then fails as well.
        std::vector<std::string> names;
        std::string header_error;
        EXPECT_FALSE(vantrel::detail::read_csv_column_names(path, {}, names, header_error));
        EXPECT_EQ(header_error.rfind(prefix, 0), 0u) << header_error;
    }
}

TEST(GzipCsv, HeaderReadInflatesOnlyTheStart) {
    TempDir tmp;
    // Megabytes of rows that compress to little, then damage: reading the header alone never
    // reaches it, reading the rows does.
    const std::string text = daily_rows(400000);
    ASSERT_GT(text.size(), std::size_t{8} << 20);
    std::string bytes = gzip(text);
    bytes.resize(bytes.size() - 4000);
    const auto path = tmp / "big.csv.gz";
    write_file(path, bytes);

    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(vantrel::detail::read_csv_column_names(path, {}, names, error)) << error;
    EXPECT_EQ(names, (std::vector<std::string>{"open", "close", "volume"}));

    CsvFrame frame;
    EXPECT_FALSE(CsvIO::read_time_series_csv(path, &frame, error));
    EXPECT_EQ(error, "Failed to decompress " + path.string() +
                         ": unexpected end of the compressed data");
}

// Whatever the trailer says, the inflated bytes land in one buffer that never grows: of the
// trailer's size when that holds them all, else of exactly their size, counted first. A file
// that inflates to more than the bound is refused before its bytes are kept.
TEST(GzipInflater, InflatesWithinTheBound) {
    const std::string text = daily_rows(3000);
    const std::string one = gzip(text);
    std::string wrong_size = one; // a trailer that claims far more than the data holds
    wrong_size[wrong_size.size() - 1] = static_cast<char>(0x40);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t hint;
        std::size_t most;
        const char* reason; // empty: inflates to `text`
    };
    const std::string too_large = "it inflates to more than the memory available (0 MiB)";
    const std::vector<Case> cases = {
        {"one member, exact hint", one, text.size(), text.size(), ""},
        {"members, the last one's size as the hint", gzip_members(text, {100, 5000}),
         text.size() - 5000, text.size(), ""},
        {"no hint", one, 0, text.size(), ""},
        {"a hint past the bound", one, std::size_t{1} << 40, text.size(), ""},
        {"one byte over the bound", gzip_members(text, {100}), 7, text.size() - 1,
         too_large.c_str()},
        {"over the bound, exact hint", one, text.size(), text.size() - 1, too_large.c_str()},
        {"a trailer size that the data lacks", wrong_size, std::size_t{0x40} << 24, text.size(),
         "incorrect length check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<char[]> out;
        std::size_t size = 0;
        std::string reason;
        const bool ok = vantrel::detail::inflate_gzip(c.bytes, c.hint, c.most, out, size, reason);
        if (*c.reason == '\0') {
            ASSERT_TRUE(ok) << reason;
            EXPECT_EQ(std::string(out.get(), size), text);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(reason, c.reason);
        }
    }
}

// A file past the bound by many times its size costs counting up to the bound only.
TEST(GzipInflater, PastTheBoundIsRefusedBeforeKeepingAnything) {
    TempDir tmp;
    const std::string rows = [] {
        std::string block;
        for (int i = 0; i < 100000; ++i) block += "2021-01-01,1\n";
        return block;
    }();
    std::string bytes = gzip("Date,a\n", 9);
    const std::string member = gzip(rows, 9);
    for (int i = 0; i < 40; ++i) bytes += member; // 52 MB inflated from ~200 KB
    const auto path = tmp / "bomb.csv.gz";
    write_file(path, bytes);
    std::unique_ptr<char[]> out;
    std::size_t size = 0;
    std::string reason;
    ASSERT_FALSE(vantrel::detail::inflate_gzip(bytes, rows.size(), std::size_t{16} << 20, out,
                                               size, reason));
    EXPECT_EQ(reason, "it inflates to more than the memory available (16 MiB)");
    EXPECT_TRUE(out == nullptr);
    // Within the memory this machine has, the same file reads.
    CsvFrame frame;
    std::string error;
    ASSERT_TRUE(CsvIO::read_time_series_csv(path, &frame, error)) << error;
    EXPECT_EQ(frame.timestamps.size(), 40u * 100000u);
}

TEST(GzipInflater, SizeHintFromTheTrailer) {
    TempDir tmp;
    const std::string text = daily_rows(300);
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t hint;
    };
    const std::vector<Case> cases = {
        {"one member", gzip(text), text.size()},
        {"last member's size only", gzip_members(text, {100}), text.size() - 100},
        {"too short for a trailer", "\x1f\x8b\x08", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tmp / "h.gz";
        write_file(path, c.bytes);
        vantrel::detail::OpenFailure why{};
        const int fd = vantrel::detail::open_regular_file(path, why);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(vantrel::detail::starts_gzip(fd));
        EXPECT_EQ(vantrel::detail::gzip_size_hint(fd, c.bytes.size()), c.hint);
        ::close(fd);
    }
}

} // namespace
