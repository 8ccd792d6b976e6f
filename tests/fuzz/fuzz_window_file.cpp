// The window file: read whatever bytes the file holds, then append a few rows to it and read
// again. The first byte of the input picks the rows to append and whether the file exists at all;
// the rest is the file.
//
// What must hold: a successful read returns exactly the records the header counts, as the bytes
// say; an append that succeeds leaves a header counting the old records plus the new ones
// (never a count that wrapped), and a file that read back before reads back after with the new
// rows at its end; rows read back write out and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/window_manifest.hpp"
#include "vantrel/windows.hpp"

#include "fuzz_support.hpp"

namespace {

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kRecordSize = 32;

std::uint64_t load_le64(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

/// The record count a file's header claims, when the file has a header.
std::optional<std::uint64_t> header_count(const std::string& bytes) {
    if (bytes.size() < kHeaderSize) return std::nullopt;
    return load_le64(bytes, 16);
}

/// A stored target bound: absent is the minimum int64.
std::int64_t stored(const std::optional<std::int64_t>& bound) {
    return bound.value_or(std::numeric_limits<std::int64_t>::min());
}

bool same_rows(const std::vector<vantrel::WindowRow>& a,
               const std::vector<vantrel::WindowRow>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].start_row != b[i].start_row || a[i].end_row != b[i].end_row ||
            stored(a[i].target_start) != stored(b[i].target_start) ||
            stored(a[i].target_end) != stored(b[i].target_end))
            return false;
    }
    return true;
}

/// Rows to append, from the selector byte: up to three, with and without targets, near the
/// extremes of int64 as well.
std::vector<vantrel::WindowRow> rows_to_append(std::uint8_t selector) {
    std::vector<vantrel::WindowRow> rows(selector % 4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto base = static_cast<std::int64_t>(selector) * 7 + static_cast<std::int64_t>(i);
        vantrel::WindowRow& row = rows[i];
        row.start_row = (selector & 0x10) ? std::numeric_limits<std::int64_t>::max() - base : base;
        row.end_row = row.start_row - 1 + static_cast<std::int64_t>(i);
        if (selector & 0x20) {
            row.target_start = -base;
            row.target_end =
                (selector & 0x40) ? std::numeric_limits<std::int64_t>::min() + 1 : base;
        }
    }
    return rows;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const bool file_exists = (selector & 0x80) == 0;
    const std::string path = (vantrel_fuzz::scratch() / "AAA_windows.parquet").string();
    const std::string copy = (vantrel_fuzz::scratch() / "BBB_windows.parquet").string();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (file_exists) vantrel_fuzz::write_file(path, data + 1, size - 1);
    const std::string before = vantrel_fuzz::read_file(path);

    // Reading.
    std::vector<vantrel::WindowRow> rows;
    std::string error;
    const bool read_ok = file_exists && vantrel::read_windows_manifest_parquet(path, &rows, &error);
    if (read_ok) {
        const auto count = header_count(before);
        VANTREL_FUZZ_CHECK(count.has_value() && rows.size() == *count);
        VANTREL_FUZZ_CHECK(before.size() >= kHeaderSize + rows.size() * kRecordSize);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::size_t at = kHeaderSize + i * kRecordSize;
            VANTREL_FUZZ_CHECK(static_cast<std::uint64_t>(rows[i].start_row) ==
                               load_le64(before, at));
            VANTREL_FUZZ_CHECK(static_cast<std::uint64_t>(rows[i].end_row) ==
                               load_le64(before, at + 8));
            VANTREL_FUZZ_CHECK(static_cast<std::uint64_t>(stored(rows[i].target_start)) ==
                               load_le64(before, at + 16));
            VANTREL_FUZZ_CHECK(static_cast<std::uint64_t>(stored(rows[i].target_end)) ==
                               load_le64(before, at + 24));
        }
        // What was read writes out and reads back unchanged.
        std::vector<vantrel::WindowRow> again;
        VANTREL_FUZZ_CHECK(vantrel::write_windows_manifest_parquet(copy, rows, &error));
        VANTREL_FUZZ_CHECK(vantrel::read_windows_manifest_parquet(copy, &again, &error));
        VANTREL_FUZZ_CHECK(same_rows(again, rows));
    }

    // Appending.
    const std::vector<vantrel::WindowRow> added = rows_to_append(selector);
    const bool append_ok =
        added.size() == 1 && (selector & 0x08)
            ? vantrel::append_windows_manifest_parquet(path, added.front(), &error)
            : vantrel::append_windows_manifest_parquet_batch(path, added, &error);
    if (!append_ok) return 0;
    const std::string after = vantrel_fuzz::read_file(path);
    if (added.empty()) {
        VANTREL_FUZZ_CHECK(after == before);
        return 0;
    }
    const auto count_after = header_count(after);
    VANTREL_FUZZ_CHECK(count_after.has_value());
    if (!file_exists) {
        VANTREL_FUZZ_CHECK(*count_after == added.size());
    } else {
        // The appended file had a header (an append refuses one without), and its count grew by
        // exactly the rows added, without wrapping around.
        const auto count_before = header_count(before);
        VANTREL_FUZZ_CHECK(count_before.has_value());
        VANTREL_FUZZ_CHECK(*count_before <=
                           std::numeric_limits<std::uint64_t>::max() - added.size());
        VANTREL_FUZZ_CHECK(*count_after == *count_before + added.size());
    }
    if (read_ok || !file_exists) {
        std::vector<vantrel::WindowRow> expected = rows;
        expected.insert(expected.end(), added.begin(), added.end());
        std::vector<vantrel::WindowRow> now;
        VANTREL_FUZZ_CHECK(vantrel::read_windows_manifest_parquet(path, &now, &error));
        VANTREL_FUZZ_CHECK(same_rows(now, expected));
    }
    return 0;
}
