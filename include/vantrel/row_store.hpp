#pragma once

// A dataset's row store: each ticker's value rows and row times as NumPy .npy files beside its
// window file, so that a load reads (or maps) them instead of parsing the CSV file again.
// `<ticker>_rows.npy` holds float64 (rows, columns) in C order, the columns the manifest lists
// in store_columns; `<ticker>_times.npy` holds int64 nanoseconds (rows,). The rows are those the
// windows count over, in the order the build used.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/csv_io.hpp"
#include "vantrel/status.hpp"

namespace vantrel {

namespace detail {
class StagedWrites;
}

/// The element types of the arrays a row store holds.
enum class NpyType : std::int32_t { Float64 = 0, Int64 = 1 };

/// The descr of `type` in an .npy header: "<f8" or "<i8".
const char* npy_descr(NpyType type);

/// What the header of an .npy file says.
struct NpyHeader {
    std::string descr;
    bool fortran_order = false;
    std::vector<std::uint64_t> shape;
    /// Where the data begins: the magic, the version, the length field and the header text.
    std::size_t data_offset = 0;
};

/// The header of a version 1.0 .npy file of `type` and `shape` as NumPy writes it: the magic,
/// version 1.0, the little-endian header length, then
/// "{'descr': '<f8', 'fortran_order': False, 'shape': (rows, cols), }" padded with spaces and a
/// final newline so that the data starts at a multiple of 64 bytes. The padding leaves room for
/// the first extent to grow to 21 digits, byte for byte what numpy.save writes.
std::string npy_header(NpyType type, const std::vector<std::uint64_t>& shape);

/// Reads the header at the start of `size` bytes at `data` (version 1.0, 2.0 or 3.0); fails
/// InputFormat with what is wrong: not an .npy file, an unknown version, a header past the end
/// of the bytes, or a header text that is not the dict NumPy writes.
Result<NpyHeader> parse_npy_header(const char* data, std::size_t size);

/// Why `header` is not an array of `type` with `shape` in C order, or "".
std::string npy_mismatch(const NpyHeader& header, NpyType type,
                         const std::vector<std::uint64_t>& shape);

/// Writes a whole .npy file of `type` and `shape` from `data` (the elements in C order,
/// little-endian as the machine holds them); IO when it cannot be written.
Status write_npy_file(const std::filesystem::path& path, NpyType type,
                      const std::vector<std::uint64_t>& shape, const void* data);

/// A file mapped read-only and shared: its pages come from the page cache and are shared with
/// every process that maps it. Movable, not copyable; unmapped when destroyed.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    /// Maps the regular file at `path`; its size and modification time go to stamp(). Fails
    /// NotFound when there is no file and IO when it cannot be opened or mapped.
    static Result<MappedFile> open(const std::filesystem::path& path);

    const char* data() const { return static_cast<const char*>(address_); }
    std::size_t size() const { return size_; }
    /// The size and modification time of the file as it was mapped.
    const FileStamp& stamp() const { return stamp_; }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
    FileStamp stamp_;
};

/// The value columns a row store holds for a dataset: the feature columns, then each target
/// column that is not one of them, in order.
std::vector<std::string> store_columns(const std::vector<std::string>& feature_columns,
                                       const std::vector<std::string>& target_columns);

/// `<dir>/<ticker>_rows.npy` and `<dir>/<ticker>_times.npy`.
std::filesystem::path store_rows_path(const std::filesystem::path& dir, const std::string& ticker);
std::filesystem::path store_times_path(const std::filesystem::path& dir,
                                       const std::string& ticker);

/// The bytes of each block a store file's checksums cover: block k is bytes
/// [k * store_block_bytes, (k + 1) * store_block_bytes) of the file, the last block shorter.
inline constexpr std::size_t store_block_bytes = std::size_t{1} << 20;

/// The checksum (XXH3) of each store_block_bytes block of `size` bytes at `data`.
std::vector<std::uint64_t> block_checksums(const char* data, std::size_t size);

/// The blocks of a file of `size` bytes: size / store_block_bytes, rounded up.
inline std::size_t block_count(std::size_t size) {
    return (size + store_block_bytes - 1) / store_block_bytes;
}

/// A mapped file's block checksums, each block checked against the file's bytes the first time a
/// read asks for it. Any number of threads may check at once: each block is hashed once per
/// BlockChecks, a thread that finds it being hashed waits for the outcome, and a block that
/// failed fails every later read. Movable, not copyable.
class BlockChecks {
public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    BlockChecks() = default;
    /// Checks against `expected`, one checksum per block of the file.
    explicit BlockChecks(std::vector<std::uint64_t> expected);

    /// Whether any checksums were recorded (manifests of older builds have none).
    bool recorded() const { return !expected_.empty(); }
    std::size_t blocks() const { return expected_.size(); }

    /// The first block of `file` touched by bytes [offset, offset + length) whose bytes do not
    /// match their checksum, or `none` (also when no checksums were recorded).
    std::size_t first_mismatch(const MappedFile& file, std::size_t offset,
                               std::size_t length) const {
        if (expected_.empty() || length == 0) {
            return none;
        }
        const std::size_t last = std::min((offset + length - 1) / store_block_bytes,
                                           expected_.size() - 1);
        for (std::size_t block = offset / store_block_bytes; block <= last; ++block) {
            if (state_[block].load(std::memory_order_acquire) != sound && !settle(file, block)) {
                return block;
            }
        }
        return none;
    }
    /// first_mismatch over the whole file.
    std::size_t first_mismatch(const MappedFile& file) const {
        return first_mismatch(file, 0, file.size());
    }

private:
    enum : std::uint8_t { unchecked = 0, hashing = 1, sound = 2, broken = 3 };
    // Hashes `block` once (or waits for the thread hashing it): whether it matches.
    bool settle(const MappedFile& file, std::size_t block) const;

    std::vector<std::uint64_t> expected_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
};

/// The size and modification time of the two files of one ticker's row store as written, and
/// the checksum of each of their blocks.
struct StoreStamps {
    FileStamp rows;
    FileStamp times;
    std::vector<std::uint64_t> rows_blocks;
    std::vector<std::uint64_t> times_blocks;
};

/// Writes the row store of one ticker from `frame` (any source's rows in the order the windows
/// count over): `columns` of it, found by name, as the rows file, and its timestamps as the
/// times file. With `staged` both files are staged there and move into place at its commit;
/// without, each replaces its target at once. Returns what was written (the rename keeps
/// both) and the block checksums of the bytes written. Fails with InvalidArgument when `frame`
/// lacks a column or holds one of another length, with IO when a file cannot be written.
Result<StoreStamps> write_row_store(const std::filesystem::path& dir, const std::string& ticker,
                                    const CsvFrame& frame, const std::vector<std::string>& columns,
                                    detail::StagedWrites* staged);

} // namespace vantrel
