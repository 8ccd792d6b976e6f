// The .npy files of a row store: the header NumPy writes, a round trip, hostile headers refused
// with their reason, and loads that read a dataset's rows from its store instead of its CSV files.

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/row_store.hpp"
#include "vantrel/verify.hpp"
#include "vantrel/window_dataset.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::NpyHeader;
using vantrel::NpyType;
using vantrel::Result;
using vantrel_test::read_file;
using vantrel_test::TempDir;
using vantrel_test::write_file;

// Every case here totals 128 bytes, two 64-byte blocks: a 10-byte preamble, the dictionary text,
// space padding and a final newline. Even the 20-digit extent still fits.
TEST(NpyHeader, IsTheTextNumpyWritesPaddedTo64Bytes) {
    struct Case {
        NpyType type;
        std::vector<std::uint64_t> shape;
        std::string dict;
        std::size_t total;
    };
    const std::vector<Case> cases = {
        {NpyType::Float64, {3, 4}, "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }",
         128},
        {NpyType::Int64, {5}, "{'descr': '<i8', 'fortran_order': False, 'shape': (5,), }", 128},
        {NpyType::Float64, {0, 2}, "{'descr': '<f8', 'fortran_order': False, 'shape': (0, 2), }",
         128},
        // A first extent of 20 digits takes most of the spare room.
        {NpyType::Int64,
         {12345678901234567890ULL},
         "{'descr': '<i8', 'fortran_order': False, 'shape': (12345678901234567890,), }", 128},
    };
    for (const Case& c : cases) {
        const std::string header = vantrel::npy_header(c.type, c.shape);
        SCOPED_TRACE(c.dict);
        ASSERT_EQ(header.size(), c.total);
        EXPECT_EQ(header.size() % 64, 0u);
        // The expected value is built with an explicit length because it contains a NUL byte,
        // which would end a string built from a plain C string.
        EXPECT_EQ(header.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
        // Bytes 8 and 9 hold the header length, least significant byte first. Casting to unsigned
        // char first stops bytes above 0x7f from sign-extending.
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(header[8]) |
                                                     static_cast<unsigned char>(header[9]) << 8);
        EXPECT_EQ(length, header.size() - 10);
        EXPECT_EQ(header.substr(10, c.dict.size()), c.dict);
        EXPECT_EQ(header.back(), '\n');
        // The padding runs from the end of the dictionary up to, but not including, the last byte,
        // which is the newline.
        const std::string padding = header.substr(10 + c.dict.size(), header.size() - 11 - c.dict.size());
        EXPECT_EQ(padding.find_first_not_of(' '), std::string::npos);

        const Result<NpyHeader> parsed = vantrel::parse_npy_header(header.data(), header.size());
        ASSERT_TRUE(parsed.is_ok()) << parsed.status.message;
        EXPECT_EQ(parsed.value->descr, vantrel::npy_descr(c.type));
        EXPECT_FALSE(parsed.value->fortran_order);
        EXPECT_EQ(parsed.value->shape, c.shape);
        // The data starts straight after the padded header.
        EXPECT_EQ(parsed.value->data_offset, c.total);
        // An empty string from npy_mismatch means the header matches the expected type and shape.
        EXPECT_EQ(vantrel::npy_mismatch(*parsed.value, c.type, c.shape), "");
    }
}

TEST(NpyFile, RoundTripsThroughAMapping) {
    TempDir dir;
    // 1e300 and -0.0 check that the values travel as raw bits. memcmp tells -0.0 from 0.0, which
    // == would not.
    const std::vector<double> values = {1.5, -2.0, 0.0, 1e300, -0.0, 3.25};
    const vantrel::Status written =
        vantrel::write_npy_file(dir / "a.npy", NpyType::Float64, {3, 2}, values.data());
    ASSERT_TRUE(written.ok()) << written.message;
    Result<vantrel::MappedFile> mapped = vantrel::MappedFile::open(dir / "a.npy");
    ASSERT_TRUE(mapped.is_ok()) << mapped.status.message;
    // The file is the 128-byte header plus 6 doubles of 8 bytes each.
    EXPECT_EQ(mapped.value->size(), 128 + values.size() * 8);
    EXPECT_EQ(mapped.value->stamp().size, mapped.value->size());
    const Result<NpyHeader> header =
        vantrel::parse_npy_header(mapped.value->data(), mapped.value->size());
    ASSERT_TRUE(header.is_ok()) << header.status.message;
    EXPECT_EQ(header.value->shape, (std::vector<std::uint64_t>{3, 2}));
    std::vector<double> back(values.size());
    // The bytes are copied out rather than read in place, so the test makes no assumption about
    // the alignment of the data in the mapping.
    std::memcpy(back.data(), mapped.value->data() + header.value->data_offset, back.size() * 8);
    EXPECT_EQ(std::memcmp(back.data(), values.data(), back.size() * 8), 0);

    // Opening a missing file fails with NotFound rather than producing an empty mapping.
    const Result<vantrel::MappedFile> missing = vantrel::MappedFile::open(dir / "none.npy");
    ASSERT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.status.code, vantrel::ErrorCode::NotFound);
}

TEST(NpyHeader, HostileHeadersAreRefusedWithTheirReason) {
    // This builds a header from the magic, the 1.0 version bytes and a two-byte little-endian
    // length, with no padding. The tests use it to feed the parser dictionaries it must refuse or
    // report on.
    const auto with_dict = [](const std::string& dict) {
        std::string out("\x93NUMPY\x01\x00", 8);
        out += static_cast<char>(dict.size() & 0xff);
        out += static_cast<char>(dict.size() >> 8);
        return out + dict;
    };
    struct Case {
        std::string bytes;
        std::string reason;
    };
    // The cases cover: a file without the magic; an unknown version; a declared header length far
    // beyond the 8 bytes that follow; a list instead of a dict; a missing key; a bad boolean; a
    // negative extent; an extra key; and trailing text.
    const std::vector<Case> cases = {
        {"PK\x03\x04 not an array", "no .npy magic"},
        {std::string("\x93NUMPY\x09\x00\x10\x00", 10), "unknown format version 9.0"},
        {std::string("\x93NUMPY\x01\x00\xff\x00{'descr'", 18), "runs past the end"},
        {with_dict("['descr', '<f8']\n"), "does not start with '{'"},
        {with_dict("{'descr': '<f8', 'fortran_order': False}\n"), "header lacks shape"},
        {with_dict("{'descr': '<f8', 'fortran_order': Maybe, 'shape': (1,)}\n"),
         "neither True nor False"},
        {with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (-1,)}\n"),
         "shape is not a tuple"},
        {with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'x': 1}\n"),
         "unknown header key 'x'"},
        {with_dict("{'descr': '<f8', 'fortran_order': False, 'shape': (2,)} extra\n"),
         "text after the header"},
    };
    // Each failure must carry the InputFormat code and a message that includes the reason, so a
    // user can tell why a file was refused.
    for (const Case& c : cases) {
        const Result<NpyHeader> parsed = vantrel::parse_npy_header(c.bytes.data(), c.bytes.size());
        ASSERT_FALSE(parsed.is_ok()) << c.reason;
        EXPECT_EQ(parsed.status.code, vantrel::ErrorCode::InputFormat);
        EXPECT_NE(parsed.status.message.find(c.reason), std::string::npos)
            << parsed.status.message;
    }
    // Readable headers of another array than the one expected.
    struct Mismatch {
        std::string dict;
        std::string reason;
    };
    // These parse cleanly but describe another array: a big-endian dtype, Fortran order, and a
    // swapped shape. The third also shows that keys may come in any order and need no trailing
    // comma.
    const std::vector<Mismatch> mismatches = {
        {"{'descr': '>f8', 'fortran_order': False, 'shape': (2, 3), }", "dtype >f8, expected <f8"},
        {"{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }", "Fortran order, expected C order"},
        {"{'shape': (3, 2), 'fortran_order': False, 'descr': '<f8'}",
         "shape (3, 2), expected (2, 3)"},
    };
    for (const Mismatch& m : mismatches) {
        // The newline is appended because a header's text ends with one.
        const std::string bytes = with_dict(m.dict + "\n");
        const Result<NpyHeader> parsed = vantrel::parse_npy_header(bytes.data(), bytes.size());
        ASSERT_TRUE(parsed.is_ok()) << parsed.status.message;
        EXPECT_EQ(vantrel::npy_mismatch(*parsed.value, NpyType::Float64, {2, 3}), m.reason);
    }
}

// Rows of Date,open,close,volume, written out of time order so that the build sorts them.
std::string csv_text(int rows, int seed) {
    std::string text = "Date,open,close,volume\n";
    for (int i = rows - 1; i >= 0; --i) {
        const int r = (i * 7) % rows;
        text += std::to_string(1700000000 + r * 60) + "," + std::to_string(seed + r * 0.25) + "," +
                (r % 5 == 3 ? std::string() : std::to_string(100.0 / (r + seed))) + "," +
                std::to_string(1000 * r + seed) + "\n";
    }
    return text;
}

class StoreBuild : public ::testing::Test {
public:
    TempDir dir;
    fs::path in = dir / "in";

    void SetUp() override {
        fs::create_directories(in);
        write_file(in / "aaa.csv", csv_text(31, 3));
        write_file(in / "bbb.csv", csv_text(17, 5));
    }

    // This uses the same configuration as the prediction tests: features volume then open, 4
    // steps, horizon 2, a close target and a robust scaler. Only the row-store flag varies.
    fs::path build(const std::string& name, bool store) const {
        const fs::path out = dir / name;
        Result<vantrel::DatasetConfig> config = vantrel::create_config(
            in, out, {"volume", "open"}, 4, 2, std::string("close"), vantrel::TimeMode::UTC_NS,
            false, vantrel::ScalerKind::Robust, vantrel::TargetAlignment::AfterWindow,
            std::nullopt, std::nullopt, std::nullopt, store);
        EXPECT_TRUE(config.is_ok()) << config.status.message;
        const Result<vantrel::ManifestContent> built =
            vantrel::build_dataset(*config.value, 2, false);
        EXPECT_TRUE(built.is_ok()) << built.status.message;
        return out / "manifest.json";
    }

    // A build with a window stride, a target alignment and, or not, a target column.
    fs::path build_walk(const std::string& name, bool store, std::int64_t stride,
                        vantrel::TargetAlignment alignment, bool target) const {
        const fs::path out = dir / name;
        Result<vantrel::DatasetConfig> config = vantrel::create_config(
            in, out, {"volume", "open"}, 4, 2,
            target ? std::optional<std::string>("close") : std::nullopt,
            vantrel::TimeMode::UTC_NS, false, vantrel::ScalerKind::Robust, alignment,
            std::nullopt, std::nullopt, std::nullopt, store, stride);
        EXPECT_TRUE(config.is_ok()) << config.status.message;
        const Result<vantrel::ManifestContent> built =
            vantrel::build_dataset(*config.value, 2, false);
        EXPECT_TRUE(built.is_ok()) << built.status.message;
        return out / "manifest.json";
    }
};

// This compares bit patterns, and skips memcmp when both sets are empty.
bool same_bits(const vantrel::TensorData& a, const vantrel::TensorData& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST_F(StoreBuild, LoadsFromTheStoreEqualTheCsvLoadsWithoutTheCsvFiles) {
    const fs::path plain = build("plain", false);
    const fs::path stored = build("stored", true);
    // A store build writes a rows file and a times file per ticker, named after the ticker. A
    // CSV-only build writes neither.
    EXPECT_TRUE(fs::exists(dir / "stored" / "AAA_rows.npy"));
    EXPECT_TRUE(fs::exists(dir / "stored" / "BBB_times.npy"));
    EXPECT_FALSE(fs::exists(dir / "plain" / "AAA_rows.npy"));
    // The CSV loads first, then the input directory goes.
    const Result<vantrel::Dataset> expected = vantrel::get_dataset(plain, 1.0, 2, 11u);
    ASSERT_TRUE(expected.is_ok()) << expected.status.message;
    vantrel::TimeRange range;
    // The range starts at row 5's time in nanoseconds.
    range.start = (1700000000LL + 5 * 60) * 1000000000LL;
    const Result<vantrel::Dataset> expected_range =
        vantrel::get_dataset(plain, 0.7, 2, 11u, range);
    ASSERT_TRUE(expected_range.is_ok()) << expected_range.status.message;
    // Removing the input directory means any store load that touched a CSV file would fail.
    fs::remove_all(in);

    const Result<vantrel::Dataset> got = vantrel::get_dataset(stored, 1.0, 2, 11u);
    ASSERT_TRUE(got.is_ok()) << got.status.message;
    EXPECT_TRUE(same_bits(got.value->X.data, expected.value->X.data));
    EXPECT_TRUE(same_bits(got.value->Y.data, expected.value->Y.data));
    ASSERT_EQ(got.value->times.size(), expected.value->times.size());
    // Timestamps are compared entry by entry alongside X and Y.
    for (std::size_t b = 0; b < got.value->times.size(); ++b) {
        EXPECT_EQ(got.value->times[b].timestamps, expected.value->times[b].timestamps);
    }
    const Result<vantrel::Dataset> got_range = vantrel::get_dataset(stored, 0.7, 2, 11u, range);
    ASSERT_TRUE(got_range.is_ok()) << got_range.status.message;
    EXPECT_TRUE(same_bits(got_range.value->X.data, expected_range.value->X.data));
    EXPECT_TRUE(same_bits(got_range.value->Y.data, expected_range.value->Y.data));

    // The window dataset keeps no scaled copy of the rows and cuts the same windows.
    Result<vantrel::WindowDataset> opened = vantrel::open_dataset(stored, 1.0, 2, 11u);
    ASSERT_TRUE(opened.is_ok()) << opened.status.message;
    // Each ticker of an opened stored dataset points at its store and holds no scaled rows, yet
    // must still cut windows equal to the CSV load's.
    for (const vantrel::TickerRows& rows : opened.value->tickers()) {
        EXPECT_TRUE(rows.stored != nullptr);
        EXPECT_TRUE(rows.scaled.empty());
    }
    const Result<vantrel::Dataset> whole = opened.value->to_dataset(2);
    ASSERT_TRUE(whole.is_ok()) << whole.status.message;
    EXPECT_TRUE(same_bits(whole.value->X.data, expected.value->X.data));
    EXPECT_TRUE(same_bits(whole.value->Y.data, expected.value->Y.data));
    // An empty list means verify_dataset found no problem with the stored build.
    EXPECT_TRUE(vantrel::verify_dataset(stored, 2).empty());
}

// A window file that is the walk itself is not decoded record by record: its windows are worked
// out from the walk. A time range that every row passes has the load decode the records, so the
// two loads must agree window for window, from CSV files and from the store alike.
TEST_F(StoreBuild, WindowsWorkedOutFromTheWalkEqualTheDecodedRecords) {
    // Every row's time is after 0, so this range keeps every row but still makes the load decode
    // the window records one by one.
    vantrel::TimeRange every_row;
    every_row.start = 0;
    // This counts the builds so that each of the 16 combinations gets its own output directory,
    // from b0 to b15.
    int built = 0;
    for (const bool store : {false, true}) {
        for (const std::int64_t stride : {1, 3}) {
            for (const auto alignment :
                 {vantrel::TargetAlignment::AfterWindow, vantrel::TargetAlignment::WindowStart}) {
                for (const bool target : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "store " << store << " stride " << stride
                                                    << " after window "
                                                    << (alignment ==
                                                        vantrel::TargetAlignment::AfterWindow)
                                                    << " target " << target);
                    const fs::path manifest = build_walk("b" + std::to_string(built++), store,
                                                         stride, alignment, target);
                    for (const auto order : {vantrel::WindowOrder::Drawn,
                                             vantrel::WindowOrder::Time}) {
                        // The same arguments are used with and without the range, so any
                        // difference comes only from working windows out from the walk versus
                        // decoding records.
                        const Result<vantrel::Dataset> walk = vantrel::get_dataset(
                            manifest, 0.6, 2, 11u, std::nullopt, {}, order);
                        const Result<vantrel::Dataset> records = vantrel::get_dataset(
                            manifest, 0.6, 2, 11u, every_row, {}, order);
                        ASSERT_TRUE(walk.is_ok()) << walk.status.message;
                        ASSERT_TRUE(records.is_ok()) << records.status.message;
                        EXPECT_TRUE(same_bits(walk.value->X.data, records.value->X.data));
                        EXPECT_TRUE(same_bits(walk.value->Y.data, records.value->Y.data));
                        ASSERT_EQ(walk.value->meta.size(), records.value->meta.size());
                        // Beyond the floats, each window's ticker, row span and target span must
                        // match by position.
                        for (std::size_t a = 0; a < walk.value->meta.size(); ++a) {
                            const vantrel::WindowMeta& w = walk.value->meta[a];
                            const vantrel::WindowMeta& r = records.value->meta[a];
                            EXPECT_EQ(w.ticker, r.ticker) << a;
                            EXPECT_EQ(w.start_row, r.start_row) << a;
                            EXPECT_EQ(w.end_row, r.end_row) << a;
                            EXPECT_EQ(w.target_start, r.target_start) << a;
                            EXPECT_EQ(w.target_end, r.target_end) << a;
                        }
                        // The opened window dataset must also yield the decoded-record floats, in
                        // both window orders.
                        const Result<vantrel::WindowDataset> opened =
                            vantrel::open_dataset(manifest, 0.6, 2, 11u, std::nullopt, {}, order);
                        ASSERT_TRUE(opened.is_ok()) << opened.status.message;
                        const Result<vantrel::Dataset> whole = opened.value->to_dataset(2);
                        ASSERT_TRUE(whole.is_ok()) << whole.status.message;
                        EXPECT_TRUE(same_bits(whole.value->X.data, records.value->X.data));
                        EXPECT_TRUE(same_bits(whole.value->Y.data, records.value->Y.data));
                    }
                }
            }
        }
    }
}

TEST_F(StoreBuild, ChangedStoreFilesFailAsAChangedCsvFileDoes) {
    const fs::path stored = build("stored", true);
    const fs::path rows = dir / "stored" / "BBB_rows.npy";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string reason;
    };
    // Truncating changes the file size. Rewriting flips the lowest bit of the last byte, keeping
    // the size but changing the content. Deleting removes the file.
    const std::vector<Case> cases = {
        {"truncated", [&] { fs::resize_file(rows, fs::file_size(rows) - 8); }, "size"},
        {"rewritten", [&] {
             std::string text = read_file(rows);
             text[text.size() - 1] ^= 1;
             write_file(rows, text);
             // The same size and a new time: the block checksums tell, at the first read.
             fs::last_write_time(rows, fs::last_write_time(rows) + std::chrono::seconds(5));
         },
         "do not match the checksum"},
        {"deleted", [&] { fs::remove(rows); }, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a sound store.
        build("stored", true);
        // The load succeeds before the change, confirming that the rebuild undid the damage from
        // the previous case.
        ASSERT_TRUE(vantrel::get_dataset(stored, 1.0, 2, 1u).is_ok());
        c.change();
        const Result<vantrel::Dataset> load = vantrel::get_dataset(stored, 1.0, 2, 1u);
        ASSERT_FALSE(load.is_ok());
        EXPECT_EQ(load.status.code, vantrel::ErrorCode::InconsistentDataset);
        const std::string& message = load.status.message;
        // rfind with position 0 only matches at the start, so this is a starts-with check on the
        // message.
        EXPECT_EQ(message.rfind("Row store file " + rows.native() + " for ticker BBB changed "
                                "since the dataset was built (", 0),
                  0u)
            << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(message.find("); rebuild the dataset"), std::string::npos) << message;
        // A change of content is found by the first read of its block, not at the open.
        const Result<vantrel::WindowDataset> opened = vantrel::open_dataset(stored, 1.0, 2, 1u);
        // Size and existence problems may already fail the open. A content change fails only on
        // the first read. Either way the message must equal the load's.
        if (opened.is_ok()) {
            const Result<vantrel::Dataset> read = opened.value->to_dataset(2);
            ASSERT_FALSE(read.is_ok()) << c.what;
            EXPECT_EQ(read.status.message, message);
        } else {
            EXPECT_EQ(opened.status.message, message);
        }
        // verify_dataset must report the change as its single problem, in the same words.
        const std::vector<std::string> problems = vantrel::verify_dataset(stored, 2);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems.front(), message);
    }
}

// Overwrites `size` bytes at `offset` of the file in place, keeping its size (and its pages
// under any mapping of it).
void overwrite_in_place(const fs::path& path, std::size_t offset, const std::string& bytes) {
    // Opening for both reading and writing keeps the file's contents, whereas opening for output
    // alone would truncate it.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(BlockChecks, EachBlockIsHashedOnceWhenAReadFirstTouchesIt) {
    TempDir dir;
    const fs::path path = dir / "blocks.bin";
    constexpr std::size_t block = vantrel::store_block_bytes;
    // This gives two full blocks plus 100 bytes, hence three checksums, the last one over a
    // partial block.
    std::string bytes(2 * block + 100, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 131 % 251);
    }
    write_file(path, bytes);
    const std::vector<std::uint64_t> sums = vantrel::block_checksums(bytes.data(), bytes.size());
    ASSERT_EQ(sums.size(), 3u);
    EXPECT_EQ(vantrel::block_count(bytes.size()), 3u);
    Result<vantrel::MappedFile> file = vantrel::MappedFile::open(path);
    ASSERT_TRUE(file.is_ok()) << file.status.message;
    const vantrel::MappedFile& mapped = *file.value;
    constexpr std::size_t none = vantrel::BlockChecks::none;

    const vantrel::BlockChecks checks(sums);
    // Bytes 10 to 14 lie in block 0, so block 0 is hashed now and counted as checked.
    EXPECT_EQ(checks.first_mismatch(mapped, 10, 5), none);
    // Blocks 0 and 2 change under the mapping after block 0 was checked: block 0 is not hashed
    // again, block 2 is when a read first reaches it, and stays refused.
    overwrite_in_place(path, 7, "x");
    overwrite_in_place(path, 2 * block + 50, "y");
    // Block 0 was already hashed before byte 7 changed, so the change goes unseen here.
    EXPECT_EQ(checks.first_mismatch(mapped, 0, 20), none);
    // The range from block to 2 * block covers only block 1, which is unchanged.
    EXPECT_EQ(checks.first_mismatch(mapped, block, block), none);
    // This range runs 10 bytes into block 2, so block 2 is hashed for the first time and refused.
    // The result is the block's index.
    EXPECT_EQ(checks.first_mismatch(mapped, block + 10, block), 2u);
    // A later read inside block 2 gets the same refusal.
    EXPECT_EQ(checks.first_mismatch(mapped, 2 * block + 90, 1), 2u);
    // Checks made now hash block 0 as it is.
    EXPECT_EQ(vantrel::BlockChecks(sums).first_mismatch(mapped), 0u);
    // A manifest that recorded no checksums checks nothing.
    EXPECT_FALSE(vantrel::BlockChecks().recorded());
    EXPECT_EQ(vantrel::BlockChecks().first_mismatch(mapped), none);
}

TEST(BlockChecks, ThreadsThatCheckTheSameBlocksAgree) {
    TempDir dir;
    const fs::path path = dir / "blocks.bin";
    constexpr std::size_t block = vantrel::store_block_bytes;
    // The checksums are taken over four blocks of the same byte. One byte of block 3 is then
    // changed before the file is written.
    std::string bytes(4 * block, 'a');
    const std::vector<std::uint64_t> sums = vantrel::block_checksums(bytes.data(), bytes.size());
    bytes[3 * block + 1] = 'b';
    write_file(path, bytes);
    Result<vantrel::MappedFile> file = vantrel::MappedFile::open(path);
    ASSERT_TRUE(file.is_ok()) << file.status.message;
    const vantrel::BlockChecks checks(sums);
    std::vector<std::size_t> found(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < found.size(); ++t) {
        // Each thread writes only its own slot of `found`, and `t` is captured by value, so the
        // threads share only `checks` and the mapping.
        threads.emplace_back([&, t] { found[t] = checks.first_mismatch(*file.value); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // All eight threads must name block 3, whichever of them hashes it first.
    EXPECT_EQ(std::count(found.begin(), found.end(), 3u), 8);
}

TEST_F(StoreBuild, TheManifestRecordsTheChecksumOfEveryBlockItWrote) {
    const fs::path stored = build("stored", true);
    Result<vantrel::Manifest> manifest = vantrel::Manifest::read_from_file(stored);
    ASSERT_TRUE(manifest.is_ok()) << manifest.status.message;
    // For each ticker, the manifest's block checksums must equal fresh checksums of the rows and
    // times files on disk, and a CSV checksum must be recorded as well.
    for (const vantrel::TickerStats& stats : manifest.value->content.ticker_stats) {
        const std::string rows = read_file(vantrel::store_rows_path(dir / "stored", stats.ticker));
        const std::string times =
            read_file(vantrel::store_times_path(dir / "stored", stats.ticker));
        EXPECT_EQ(stats.rows_file_blocks, vantrel::block_checksums(rows.data(), rows.size()));
        EXPECT_EQ(stats.times_file_blocks, vantrel::block_checksums(times.data(), times.size()));
        EXPECT_TRUE(stats.csv_checksum.has_value());
    }
}

} // namespace
