/*
 * Checks the binary window manifest byte for byte: a 24-byte header (eight magic bytes, a
 * little-endian 32-bit version that must be 1, four zero bytes, then a little-endian 64-bit record
 * count) followed by 32-byte records of four little-endian int64 values: start row, end row,
 * target start and target end. The helpers build expected files by hand, so each writer, appender
 * and reader is compared against exact bytes rather than against the others. Writes must leave no
 * path with a .tmp suffix behind. Appends raise the count and place their records right after the
 * counted ones. Reads stop at the count and leave their output vector alone on a bad header. The
 * last two tests tie the walk writer and window_file_matches to the same bytes and to the checksum
 * the reader reports.
 */
#include "vantrel/window_manifest.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;
using vantrel::append_windows_manifest_parquet;
using vantrel::append_windows_manifest_parquet_batch;
using vantrel::make_windows_for_ticker;
using vantrel::SingleTickerWindowSpec;
using vantrel::TargetAlignment;
using vantrel::TickerStats;
using vantrel::write_window_walk_manifest;
using vantrel::read_windows_manifest_parquet;
using vantrel::WindowRow;
using vantrel::write_windows_manifest_parquet;
using vantrel_test::read_file;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// Stored in a target field that has no target. Any stored kMin reads back as an empty optional,
// while kMax is an ordinary value that round-trips unchanged.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Builds a row with the given fields. The ticker defaults to AAPL, which the file does not store,
// so a row that still holds AAPL after a failed read shows the read left the caller's vector
// alone.
WindowRow row(std::int64_t start, std::int64_t end, std::optional<std::int64_t> target_start = {},
              std::optional<std::int64_t> target_end = {}, std::string ticker = "AAPL") {
    WindowRow r;
    r.ticker = std::move(ticker);
    r.start_row = start;
    r.end_row = end;
    r.target_start = target_start;
    r.target_end = target_end;
    return r;
}

// Encodes v as eight bytes, lowest first: 0x0102030405060708 becomes 08 07 06 05 04 03 02 01, as
// the second record's bytes at offset 56 show below.
std::string le64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return out;
}

// Builds the 24-byte header: the 8-byte magic, the version as 4 little-endian bytes, 4 zero bytes,
// then the count as 8 bytes. The version and magic parameters let tests forge invalid headers.
std::string header(std::uint64_t count, std::uint32_t version = 1,
                   std::string magic = "QUARWMPQ") {
    std::string out = magic;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
    }
    // Bytes 12 to 15 stay zero. WindowFileMatches flips byte 12 to show that these bytes are
    // compared.
    out.append(4, '\0');
    out += le64(count);
    return out;
}

// One 32-byte record. The cast to uint64 keeps the two's-complement bits, so -2 is stored as FE
// followed by seven FF bytes and kMin as seven zero bytes followed by 80.
std::string record(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    return le64(static_cast<std::uint64_t>(a)) + le64(static_cast<std::uint64_t>(b)) +
           le64(static_cast<std::uint64_t>(c)) + le64(static_cast<std::uint64_t>(d));
}

// Rows as read back: same fields, empty ticker.
void expect_rows(const std::vector<WindowRow>& actual, const std::vector<WindowRow>& expected) {
    // A size mismatch stops the comparison before either vector is indexed past its end.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].ticker, "");
        EXPECT_EQ(actual[i].start_row, expected[i].start_row);
        EXPECT_EQ(actual[i].end_row, expected[i].end_row);
        EXPECT_EQ(actual[i].target_start, expected[i].target_start);
        EXPECT_EQ(actual[i].target_end, expected[i].target_end);
    }
}

// Text of an errno value, so that expected messages use the platform's own wording for the code.
std::string errno_text(int code) { return std::strerror(code); }

} // namespace

TEST(WindowManifestFile, ZeroRowsIsExactlyTheHeader) {
    TempDir tmp;
    const std::string path = tmp / "EMPTY_windows.parquet";
    // Starts non-empty, so the check below proves that success clears the error.
    std::string error = "stale";
    ASSERT_TRUE(write_windows_manifest_parquet(path, {}, &error));
    EXPECT_EQ(error, "");
    // 24 bytes: the magic, version 1 as 01 00 00 00, four reserved zeros and a zero count. The
    // explicit length keeps the embedded NUL bytes in the string.
    const std::string expected("QUARWMPQ\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24);
    EXPECT_EQ(read_file(path), expected);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // Pre-filled, so an empty result shows that a successful read replaces the caller's rows
    // rather than appending to them.
    std::vector<WindowRow> rows{row(1, 2)};
    error = "stale";
    ASSERT_TRUE(read_windows_manifest_parquet(path, &rows, &error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(rows.empty());
}

TEST(WindowManifestFile, RecordsAreLittleEndianWithSentinelForEmptyTargets) {
    TempDir tmp;
    const std::string path = tmp / "X_windows.parquet";
    const std::vector<WindowRow> rows = {
        row(0, 2, 0, 2),
        row(0x0102030405060708, -2, {}, {}),
        row(5, 7, kMax, -1),
        row(kMin + 1, kMax, 3, {}),
    };
    // A null error output is accepted on success.
    ASSERT_TRUE(write_windows_manifest_parquet(path, rows, nullptr));
    // Both empty targets of the second and fourth rows become kMin. kMax and -1 are ordinary
    // target values and are stored as given.
    const std::string expected = header(4) + record(0, 2, 0, 2) +
                                 record(0x0102030405060708, -2, kMin, kMin) +
                                 record(5, 7, kMax, -1) + record(kMin + 1, kMax, 3, kMin);
    EXPECT_EQ(read_file(path), expected);
    // Bytes 24 to 31 are the first record's start_row, 0.
    EXPECT_EQ(read_file(path).substr(24, 8), std::string("\0\0\0\0\0\0\0\0", 8));
    // Bytes 56 to 63 are the second record's start_row (offset 24 + 32), which shows the
    // little-endian byte order.
    EXPECT_EQ(read_file(path).substr(56, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");

    std::vector<WindowRow> back;
    ASSERT_TRUE(read_windows_manifest_parquet(path, &back, nullptr));
    expect_rows(back, rows);
}

TEST(WindowManifestFile, StoredMostNegativeValueAlwaysReadsAsEmpty) {
    TempDir tmp;
    const std::string path = tmp / "S_windows.parquet";
    // Only one of the pair is the sentinel; that one alone reads as empty.
    write_file(path, header(2) + record(1, 2, kMin, 9) + record(3, 4, 5, kMin));
    std::vector<WindowRow> back;
    ASSERT_TRUE(read_windows_manifest_parquet(path, &back, nullptr));
    // The non-sentinel partners 9 and 5 survive, and each kMin becomes an empty optional on its
    // own.
    expect_rows(back, {row(1, 2, {}, 9), row(3, 4, 5, {})});
}

TEST(WindowManifestFile, WriteReplacesAndCreatesMissingDirectories) {
    TempDir tmp;
    const std::string path = tmp / "a/b/c/T_windows.parquet";
    // The three missing parent directories are created. The three records written here must not
    // survive the second write.
    ASSERT_TRUE(write_windows_manifest_parquet(path, {row(0, 1), row(1, 2), row(2, 3)}));
    std::string error = "stale";
    ASSERT_TRUE(write_windows_manifest_parquet(path, {row(7, 9, 7, 8)}, &error));
    EXPECT_EQ(error, "");
    // Count 1 and a single record: the second write replaced the file rather than adding to it.
    EXPECT_EQ(read_file(path), header(1) + record(7, 9, 7, 8));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(WindowManifestFile, AppendsExtendTheCountedRecordsInOrder) {
    TempDir tmp;
    const std::string path = tmp / "A_windows.parquet";
    const std::vector<WindowRow> first = {row(0, 2, 0, 2), row(1, 3, 1, 3), row(2, 4, 2, 4)};
    const std::vector<WindowRow> second = {row(3, 5), row(4, 6, 4, 6)};
    ASSERT_TRUE(write_windows_manifest_parquet(path, first));
    std::string error = "stale";
    // A batch appended after a three-row write raises the count from 3 to 5.
    ASSERT_TRUE(append_windows_manifest_parquet_batch(path, second, &error));
    EXPECT_EQ(error, "");
    // Bytes 16 to 23 of the header hold the record count.
    EXPECT_EQ(read_file(path).substr(16, 8), le64(5));

    error = "stale";
    ASSERT_TRUE(append_windows_manifest_parquet(path, row(5, 7, {}, 11), &error));
    EXPECT_EQ(error, "");
    // Zero rows leave an existing file untouched.
    const std::string before = read_file(path);
    ASSERT_TRUE(append_windows_manifest_parquet_batch(path, {}, &error));
    EXPECT_EQ(read_file(path), before);

    std::vector<WindowRow> back;
    ASSERT_TRUE(read_windows_manifest_parquet(path, &back, &error));
    expect_rows(back, {first[0], first[1], first[2], second[0], second[1], row(5, 7, {}, 11)});
    // 24 header bytes plus six 32-byte records give 216. The single-row append counts as one of
    // the six, and the empty batch added nothing.
    EXPECT_EQ(before.size(), 24u + 6 * 32);
}

TEST(WindowManifestFile, AppendToMissingPathCreatesTheFile) {
    TempDir tmp;
    const std::string path = tmp / "new/dir/N_windows.parquet";
    std::string error = "stale";
    // A missing file counts as zero records, so one append yields header(1) and that record, with
    // the directories created on the way.
    ASSERT_TRUE(append_windows_manifest_parquet(path, row(4, 6, 4, 6), &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_file(path), header(1) + record(4, 6, 4, 6));
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    const std::string untouched = tmp / "nothing/Z_windows.parquet";
    error = "stale";
    // An empty batch for a missing path succeeds without creating the file or any of its
    // directories.
    ASSERT_TRUE(append_windows_manifest_parquet_batch(untouched, {}, &error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(tmp / "nothing"));
}

TEST(WindowManifestFile, AppendOverwritesAnUncountedTail) {
    TempDir tmp;
    const std::string path = tmp / "U_windows.parquet";
    // Two counted records, then what a failed append could leave: a stray record and a half one.
    write_file(path, header(2) + record(0, 1, 0, 2) + record(1, 2, 1, 3) + record(9, 9, 9, 9) +
                         std::string(16, '\x7f'));
    // The append writes at 24 + 2 * 32 = 88, over the stray record, and raises the count to 3.
    // Only the first 24 + 3 * 32 = 120 bytes are checked, because anything past the count is not a
    // record.
    ASSERT_TRUE(append_windows_manifest_parquet_batch(path, {row(2, 3, 2, 4)}));
    const std::string content = read_file(path);
    EXPECT_EQ(content.substr(0, 24 + 3 * 32),
              header(3) + record(0, 1, 0, 2) + record(1, 2, 1, 3) + record(2, 3, 2, 4));

    std::vector<WindowRow> back;
    ASSERT_TRUE(read_windows_manifest_parquet(path, &back));
    expect_rows(back, {row(0, 1, 0, 2), row(1, 2, 1, 3), row(2, 3, 2, 4)});

    // The next append lands right after, over the rest of the stray bytes.
    ASSERT_TRUE(append_windows_manifest_parquet_batch(path, {row(3, 4), row(4, 5)}));
    ASSERT_TRUE(read_windows_manifest_parquet(path, &back));
    expect_rows(back, {row(0, 1, 0, 2), row(1, 2, 1, 3), row(2, 3, 2, 4), row(3, 4), row(4, 5)});
    // The last two records end at 24 + 5 * 32 = 184 bytes, past the 136-byte file the test started
    // with, so no stray byte is left.
    EXPECT_EQ(read_file(path).size(), 24u + 5 * 32);
}

TEST(WindowManifestFile, InvalidHeadersFailReadAndAppend) {
    struct Case {
        const char* name;
        std::string content;
    };
    std::vector<Case> cases = {
        {"zero bytes", ""},
        {"23 bytes", header(0).substr(0, 23)},
        {"version 2", header(0, 2)},
        {"version 0", header(0, 0)},
        {"version in the wrong byte order", header(0, 0x01000000)},
        {"lower-case magic", header(0, 1, "quarwmpq")},
    };
    // Eight more cases, each flipping the 0x20 bit of one magic byte, so a single changed byte at
    // any position is refused. These carry a valid count and record, so only the magic is wrong.
    for (int i = 0; i < 8; ++i) {
        std::string magic = "QUARWMPQ";
        magic[static_cast<std::size_t>(i)] ^= 0x20;
        cases.push_back({"magic byte changed", header(1, 1, magic) + record(0, 1, 0, 1)});
    }
    TempDir tmp;
    const std::string path = tmp / "BAD_windows.parquet";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.content);
        std::vector<WindowRow> rows{row(1, 2)};
        std::string error;
        // Short files and full-length headers with a wrong version or magic all fail with the same
        // message.
        EXPECT_FALSE(read_windows_manifest_parquet(path, &rows, &error));
        EXPECT_EQ(error, "Invalid manifest header while reading: " + path);
        ASSERT_EQ(rows.size(), 1u); // untouched
        EXPECT_EQ(rows[0].ticker, "AAPL");

        // The append checks the header before writing anything, so the file's bytes below match
        // what was planted.
        EXPECT_FALSE(append_windows_manifest_parquet(path, row(0, 1), &error));
        EXPECT_EQ(error, "Invalid manifest header when appending: " + path);
        EXPECT_EQ(read_file(path), c.content); // the append wrote nothing
        // Without an error output the append still fails.
        EXPECT_FALSE(append_windows_manifest_parquet(path, row(0, 1), nullptr));
    }
}

TEST(WindowManifestFile, ReadStopsAtTheCountAndReportsShortFiles) {
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        std::size_t rows;
    };
    // Three records whose read-back forms are the rows in all below, so every case expects a
    // prefix of them.
    const std::string r0 = record(0, 1, 0, 2), r1 = record(1, 2, 1, 3), r2 = record(2, 3, 2, 4);
    const std::vector<Case> cases = {
        {"10-byte tail after zero rows is ignored", header(0) + std::string(10, 'x'), true, 0},
        {"a whole uncounted record is ignored", header(2) + r0 + r1 + r2, true, 2},
        {"partial tail after the counted rows", header(1) + r0 + std::string(31, '\1'), true, 1},
        {"four counted, three present", header(4) + r0 + r1 + r2, false, 3},
        {"last record one byte short", header(3) + r0 + r1 + r2.substr(0, 31), false, 2},
        {"count without records", header(5), false, 0},
        // A forged count must not drive the allocation.
        {"absurd count", header(std::numeric_limits<std::uint64_t>::max()) + r0, false, 1},
        {"count of 2^59", header(std::uint64_t{1} << 59) + r0 + r1, false, 2},
    };
    TempDir tmp;
    const std::string path = tmp / "T_windows.parquet";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.content);
        // Five stale rows. On success or failure they are replaced by exactly the complete records
        // read before the count was met or the bytes ran out.
        std::vector<WindowRow> rows{row(7, 7), row(8, 8), row(9, 9), row(1, 1), row(2, 2)};
        std::string error = "stale";
        EXPECT_EQ(read_windows_manifest_parquet(path, &rows, &error), c.ok);
        // Every shortfall gives the same message, whether a whole record is missing or a single
        // byte.
        EXPECT_EQ(error, c.ok ? "" : "Truncated manifest while reading rows: " + path);
        const std::vector<WindowRow> all = {row(0, 1, 0, 2), row(1, 2, 1, 3), row(2, 3, 2, 4)};
        // For 'last record one byte short' the read returns false yet leaves the two full records
        // in place. For the absurd count, one record is read before the file runs out.
        expect_rows(rows, std::vector<WindowRow>(all.begin(), all.begin() + c.rows));
    }
}

TEST(WindowManifestFile, FileSystemFailuresCarryTheirMessages) {
    TempDir tmp;
    // A regular file, used below where a parent directory is expected.
    write_file(tmp / "plain", "x");
    // A directory named like a manifest. Write, append and read must each refuse it.
    fs::create_directories(tmp / "dir_windows.parquet");
    // A name just short of the limit: the file could be created, its temporary name cannot.
    const std::string blocked = tmp / (std::string(236, 'b') + "_windows.parquet");
    const std::string missing = tmp / "missing_windows.parquet";
    std::string error;

    std::vector<WindowRow> rows;
    EXPECT_FALSE(read_windows_manifest_parquet(missing, &rows, &error));
    EXPECT_EQ(error, "Failed to open manifest for reading: " + errno_text(ENOENT));
    // The null rows check comes before the open: its message wins over the missing file's.
    EXPECT_FALSE(read_windows_manifest_parquet(missing, nullptr, &error));
    EXPECT_EQ(error, "rows pointer cannot be null");

    // A directory in the way of a parent directory.
    const std::string under_file = tmp / "plain/sub/F_windows.parquet";
    EXPECT_FALSE(write_windows_manifest_parquet(under_file, {row(0, 1)}, &error));
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix. The rest is the reason
    // given by the operating system.
    EXPECT_EQ(error.rfind("Failed to create directory '" + (tmp / "plain/sub").string() + "': ", 0),
              0u)
        << error;
    // Append creates parent directories as a write does and fails with the same message.
    EXPECT_FALSE(append_windows_manifest_parquet(under_file, row(0, 1), &error));
    EXPECT_EQ(error.rfind("Failed to create directory '" + (tmp / "plain/sub").string() + "': ", 0),
              0u)
        << error;

    // The temporary file cannot be created.
    EXPECT_FALSE(write_windows_manifest_parquet(blocked, {row(0, 1)}, &error));
    // The name is 236 + 16 = 252 bytes, and the .tmp suffix makes 256, over the usual 255-byte
    // limit for one name. The temporary file cannot be opened, and the final file is never made.
    EXPECT_EQ(error, "Failed to open temp file for writing: " + errno_text(ENAMETOOLONG));
    EXPECT_FALSE(fs::exists(blocked));

    // Neither rename nor copy can replace a directory; the temporary file is removed.
    const std::string dir_path = tmp / "dir_windows.parquet";
    EXPECT_FALSE(write_windows_manifest_parquet(dir_path, {row(0, 1)}, &error));
    // The message has a reason after the prefix, not just the prefix.
    EXPECT_EQ(error.rfind("Failed to move temp file into place: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::strlen("Failed to move temp file into place: "));
    // No .tmp entry may remain anywhere in the temporary directory after the failed move.
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    // The directory that blocked the move is left in place.
    EXPECT_TRUE(fs::is_directory(dir_path));

    EXPECT_FALSE(append_windows_manifest_parquet(dir_path, row(0, 1), &error));
    // Append reports the failure to open the path with EISDIR rather than a failure to move into
    // place.
    EXPECT_EQ(error, "Failed to open manifest for appending: " + errno_text(EISDIR));

    // A directory is not a manifest to read either.
    EXPECT_FALSE(read_windows_manifest_parquet(dir_path, &rows, &error));
    EXPECT_EQ(error, "Window manifest is not a regular file: " + dir_path);

    // Failures without an error output stay failures.
    EXPECT_FALSE(read_windows_manifest_parquet(missing, &rows));
    EXPECT_FALSE(write_windows_manifest_parquet(blocked, {row(0, 1)}));
}

// Writing a walk straight from its spec gives the same file as cutting the windows first and
// writing the rows, with and without targets, in both target alignments, for steps above 1,
// negative horizons and walks that cut no window at all. Both files also equal the rows with
// their targets set by hand: from the window's first row (window start) or from the row after
// its last (after window).
TEST(WindowWalkFile, SameBytesAsWritingTheCutRows) {
    struct Case {
        std::int64_t rows, length, step, horizon;
        bool has_target;
    };
    // The cases include no window at all (4 rows, length 5), a negative horizon (-3), a step of 5,
    // a long table of 20000 rows, and one window covering all 100 rows with step 7.
    const Case cases[] = {
        {10, 3, 1, 2, true},   {10, 3, 1, 2, false}, {20000, 60, 1, 5, true},
        {37, 4, 5, 3, true},   {5, 2, 1, -3, true},  {4, 5, 1, 0, true},
        {6, 3, 1, 4, false},   {1, 1, 1, 0, true},   {100, 100, 7, 0, false},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        for (const TargetAlignment alignment :
             {TargetAlignment::WindowStart, TargetAlignment::AfterWindow}) {
            const bool after = alignment == TargetAlignment::AfterWindow;
            SCOPED_TRACE(testing::Message()
                         << "N=" << c.rows << " L=" << c.length << " S=" << c.step
                         << " H=" << c.horizon << " target=" << c.has_target
                         << (after ? " after window" : " window start"));
            SingleTickerWindowSpec spec;
            spec.ticker = "AAPL";
            spec.window_length = c.length;
            spec.step = c.step;
            spec.future_horizon = c.horizon;
            spec.has_target = c.has_target;
            spec.target_alignment = alignment;
            TickerStats stats;
            stats.input_rows = static_cast<std::uint64_t>(c.rows);
            std::string error;
            // The cut rows feed write_windows_manifest_parquet. The walk writer must give the same
            // bytes from the spec and row count alone.
            const std::vector<WindowRow> rows = make_windows_for_ticker(spec, &error, &stats);
            ASSERT_EQ(error, "");
            const std::string from_rows = tmp / "rows_windows.parquet";
            const std::string from_walk = tmp / "walk_windows.parquet";
            ASSERT_TRUE(write_windows_manifest_parquet(from_rows, rows));
            error = "stale";
            ASSERT_TRUE(write_window_walk_manifest(from_walk, spec, c.rows, &error));
            EXPECT_EQ(error, "");
            EXPECT_EQ(read_file(from_walk), read_file(from_rows));
            EXPECT_FALSE(fs::exists(from_walk + ".tmp"));

            std::vector<WindowRow> by_hand;
            for (const WindowRow& r : rows) {
                // The first target row is the window's start, or end_row + 1 after the window.
                // target_end is that plus the horizon, so with horizon -3 and start s the targets
                // run from s to s - 3.
                const std::int64_t first = after ? r.end_row + 1 : r.start_row;
                by_hand.push_back(c.has_target
                                      ? row(r.start_row, r.end_row, first, first + c.horizon)
                                      : row(r.start_row, r.end_row));
            }
            const std::string from_hand = tmp / "hand_windows.parquet";
            ASSERT_TRUE(write_windows_manifest_parquet(from_hand, by_hand));
            EXPECT_EQ(read_file(from_walk), read_file(from_hand));
        }
    }

    // Failures carry the messages of writing rows.
    SingleTickerWindowSpec spec;
    spec.window_length = 2;
    spec.step = 1;
    const std::string blocked = tmp / (std::string(236, 'b') + "_windows.parquet");
    std::string error;
    // The same 252-byte name as above: the walk writer fails on its temporary file with the row
    // writer's message.
    EXPECT_FALSE(write_window_walk_manifest(blocked, spec, 5, &error));
    EXPECT_EQ(error, "Failed to open temp file for writing: " + errno_text(ENAMETOOLONG));
}

// A file compared against a sequence of records: true only for exactly its records, header
// first and nothing after them, with the checksum the reader gives; any difference is false.
TEST(WindowFileMatches, OnlyTheSequenceItselfMatches) {
    using vantrel::window_file_matches;
    using vantrel::WindowSequence;
    // 5000 records: more than one of the comparison's pieces. Starts 2, 5, 8, ... spanning 4
    // rows, targets of 3 rows from the row after each window.
    WindowSequence sequence;
    sequence.count = 5000;
    sequence.first = 2;
    sequence.stride = 3;
    sequence.window_length = 4;
    sequence.has_target = true;
    sequence.target_offset = 4;
    sequence.future_horizon = 3;
    std::string records;
    // Record i starts at 2 + 3i and ends at start + 3 (length 4). Its targets are start + 4 and
    // start + 7, matching target_offset 4 and horizon 3.
    for (std::int64_t i = 0; i < 5000; ++i) {
        const std::int64_t start = 2 + 3 * i;
        records += record(start, start + 3, start + 4, start + 7);
    }
    const std::string exact = header(5000) + records;
    std::string reserved = exact;
    // Byte 12 is the first of the header's four reserved bytes.
    reserved[12] = 1;
    std::string last_byte = exact;
    last_byte.back() ^= 1;
    std::string middle = exact;
    // Record 2500 starts at 24 + 32 * 2500, and +16 is the first byte of its target_start.
    middle[24 + 32 * 2500 + 16] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"the sequence", exact, true},
        {"a target of the middle record", middle, false},
        {"the last byte", last_byte, false},
        {"a byte after the records", exact + "x", false},
        {"a record short", exact.substr(0, exact.size() - 32), false},
        {"one record fewer counted", header(4999) + records, false},
        {"the header's reserved bytes", reserved, false},
        {"another format version", header(5000, 2) + records, false},
    };
    TempDir tmp;
    const std::string path = tmp / "AAA_windows.parquet";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        std::uint64_t checksum = 0;
        EXPECT_EQ(window_file_matches(path, sequence, checksum), c.matches);
        if (c.matches) {
            std::vector<WindowRow> rows;
            // Starts at 1 while checksum starts at 0, so equality shows that at least one of them
            // was written.
            std::uint64_t read_checksum = 1;
            std::string error;
            ASSERT_TRUE(read_windows_manifest_parquet(path, &rows, &error, &read_checksum));
            EXPECT_EQ(checksum, read_checksum);
        }
    }
    // Records without targets hold the sentinel in both target fields.
    WindowSequence untargeted = sequence;
    untargeted.count = 2;
    untargeted.has_target = false;
    write_file(path, header(2) + record(2, 5, kMin, kMin) + record(5, 8, kMin, kMin));
    std::uint64_t checksum = 0;
    // Two records of the sequence's first two windows, starts 2 and 5, with kMin in both target
    // fields.
    EXPECT_TRUE(window_file_matches(path, untargeted, checksum));
    // The same bytes against the targeted sequence of 5000 records are refused.
    EXPECT_FALSE(window_file_matches(path, sequence, checksum));
    EXPECT_FALSE(window_file_matches(tmp / "missing_windows.parquet", sequence, checksum));
    // A directory path is refused, like a missing file.
    EXPECT_FALSE(window_file_matches(tmp.path().string(), sequence, checksum));
}
