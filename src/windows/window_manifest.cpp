#include "vantrel/window_manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/byte_order.hpp"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[8] = {'Q', 'U', 'A', 'R', 'W', 'M', 'P', 'Q'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kRecordSize = 32;
constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();

using detail::load_le;
using detail::read_up_to;
using detail::store_le;
using detail::write_all;

void encode_header(char* out, std::uint64_t row_count) {
    std::memcpy(out, kMagic, sizeof kMagic);
    store_le<std::uint32_t>(out + 8, kFormatVersion);
    store_le<std::uint32_t>(out + 12, 0);
    store_le<std::uint64_t>(out + 16, row_count);
}

// Encodes one record at `out`; an absent target bound is stored as kEmpty.
void encode_record(char* out, std::int64_t start_row, std::int64_t end_row,
                   std::int64_t target_start, std::int64_t target_end) {
    store_le<std::uint64_t>(out, static_cast<std::uint64_t>(start_row));
    store_le<std::uint64_t>(out + 8, static_cast<std::uint64_t>(end_row));
    store_le<std::uint64_t>(out + 16, static_cast<std::uint64_t>(target_start));
    store_le<std::uint64_t>(out + 24, static_cast<std::uint64_t>(target_end));
}

// Encodes `rows` as consecutive records into `out`, which holds room for all of them.
void encode_records(char* out, const std::vector<WindowRow>& rows) {
    for (const WindowRow& row : rows) {
        encode_record(out, row.start_row, row.end_row, row.target_start.value_or(kEmpty),
                      row.target_end.value_or(kEmpty));
        out += kRecordSize;
    }
}

void decode_record(const char* in, WindowRow& row) {
    row.start_row = static_cast<std::int64_t>(load_le<std::uint64_t>(in));
    row.end_row = static_cast<std::int64_t>(load_le<std::uint64_t>(in + 8));
    const auto target_start = static_cast<std::int64_t>(load_le<std::uint64_t>(in + 16));
    const auto target_end = static_cast<std::int64_t>(load_le<std::uint64_t>(in + 24));
    if (target_start != kEmpty) {
        row.target_start = target_start;
    }
    if (target_end != kEmpty) {
        row.target_end = target_end;
    }
}

// An uninitialised byte buffer: callers only use the bytes they have written into it.
std::unique_ptr<char[]> make_buffer(std::size_t size) {
    return std::unique_ptr<char[]>(new char[size]);
}

bool header_is_valid(const char* header) {
    return std::memcmp(header, kMagic, sizeof kMagic) == 0 && load_le<std::uint32_t>(header + 8) == kFormatVersion;
}

bool fail(std::string* error, std::string message) {
    if (error) {
        *error = std::move(message);
    }
    return false;
}

bool succeed(std::string* error) {
    if (error) {
        error->clear();
    }
    return true;
}

// The platform's text for the current errno, joined to `what` by ": ".
std::string with_errno(std::string_view what) {
    const int code = errno;
    std::string message(what);
    message += ": ";
    message += std::generic_category().message(code);
    return message;
}

// Owns a file descriptor; close() reports the error of the final close.
class File {
public:
    File(const char* path, int flags) : fd_(::open(path, flags | O_CLOEXEC, 0666)) {}
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool create_parent(const fs::path& path, std::string* error) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) {
        return true;
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        return fail(error, "Failed to create directory '" + parent.string() + "': " + ec.message());
    }
    return true;
}

// Encodes the record of the window [start, end] of `spec` at `out`.
void encode_window(char* out, const SingleTickerWindowSpec& spec, std::int64_t start,
                   std::int64_t end) {
    const std::int64_t target_start = target_window_start(spec, start, end);
    encode_record(out, start, end, spec.has_target ? target_start : kEmpty,
                  spec.has_target ? target_start + spec.future_horizon : kEmpty);
}

// Encodes the records of the walk over `input_rows` rows into `out`, which holds room for all
// of them.
void encode_walk(char* out, const SingleTickerWindowSpec& spec, std::int64_t input_rows) {
    visit_window_walk(spec, input_rows, [&](std::int64_t start, std::int64_t end) {
        encode_window(out, spec, start, end);
        out += kRecordSize;
        return true;
    });
}

// Writes a whole file of `row_count` records, which `encode_records_into` puts in place, to a
// temporary file beside `path`, then moves it into place.
template <class Encode>
bool write_impl(const std::string& path, std::uint64_t row_count, Encode encode_records_into,
                std::string* error, detail::StagedWrites* staged = nullptr,
                std::uint64_t* checksum = nullptr) {
    if (!create_parent(fs::path(path), error)) {
        return false;
    }
    const std::size_t size = kHeaderSize + static_cast<std::size_t>(row_count) * kRecordSize;
    const auto buffer = make_buffer(size);
    encode_header(buffer.get(), row_count);
    encode_records_into(buffer.get() + kHeaderSize);
    if (checksum != nullptr) {
        *checksum = detail::content_checksum(buffer.get(), size);
    }

    detail::ReplaceOptions options;
    options.copy_when_rename_fails = true;
    options.staged = staged;
    const auto failure = detail::replace_file_contents(fs::path(path), buffer.get(), size, options);
    if (!failure) {
        return succeed(error);
    }
    const auto with_reason = [&failure](std::string_view what) {
        return std::string(what) + ": " + failure->error.message();
    };
    switch (failure->step) {
    case detail::ReplaceStep::OpenTemp:
        return fail(error, with_reason("Failed to open temp file for writing"));
    case detail::ReplaceStep::Write:
        return fail(error, with_reason(failure->bytes_written < kHeaderSize
                                           ? "Failed while writing manifest header"
                                           : "Failed while writing manifest row"));
    case detail::ReplaceStep::Close:
        return fail(error, with_reason("Failed to flush manifest to disk"));
    case detail::ReplaceStep::Rename:
        break;
    }
    return fail(error, "Failed to move temp file into place: " + failure->error.message());
}

bool write_rows(const std::string& path, const std::vector<WindowRow>& rows, std::string* error) {
    return write_impl(
        path, rows.size(), [&rows](char* out) { encode_records(out, rows); }, error);
}

bool append_impl(const std::string& path, const std::vector<WindowRow>& rows, std::string* error) {
    if (rows.empty()) {
        return succeed(error);
    }
    if (!create_parent(fs::path(path), error)) {
        return false;
    }
    if (!fs::exists(fs::path(path))) {
        return write_rows(path, rows, error);
    }
    // Opened without blocking and checked before anything is read: a FIFO or a device at the
    // path would otherwise hang the read of the header.
    File file(path.c_str(), O_RDWR | O_NONBLOCK);
    if (!file.is_open()) {
        return fail(error, with_errno("Failed to open manifest for appending"));
    }
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) {
        return fail(error, with_errno("Failed to open manifest for appending"));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(error, "Window manifest is not a regular file: " + path);
    }
    char header[kHeaderSize];
    if (read_up_to(file.fd(), header, kHeaderSize) < kHeaderSize || !header_is_valid(header)) {
        return fail(error, "Invalid manifest header when appending: " + path);
    }
    const std::uint64_t row_count = load_le<std::uint64_t>(header + 16);
    // A count that would wrap past 2^64 - 1 would make the file claim fewer records than it has.
    if (row_count > std::numeric_limits<std::uint64_t>::max() - rows.size()) {
        return fail(error, "Window manifest row count would overflow when appending: " + path);
    }

    const off_t file_end = ::lseek(file.fd(), 0, SEEK_END);
    if (file_end < 0) {
        return fail(error, with_errno("Failed to seek to end of manifest"));
    }
    // New records go right after the counted ones, over any uncounted tail an earlier failed
    // append left behind, so the header counts exactly the records a reader finds. A file that
    // ends before its counted records is already truncated; its records go at its end.
    const auto file_size = static_cast<std::uint64_t>(file_end);
    if ((file_size - kHeaderSize) / kRecordSize >= row_count) {
        const auto counted_end = static_cast<off_t>(kHeaderSize + row_count * kRecordSize);
        if (::lseek(file.fd(), counted_end, SEEK_SET) < 0) {
            return fail(error, with_errno("Failed to seek to end of manifest"));
        }
    }

    const std::size_t size = rows.size() * kRecordSize;
    const auto buffer = make_buffer(size);
    encode_records(buffer.get(), rows);
    std::size_t written = 0;
    if (!write_all(file.fd(), buffer.get(), size, written)) {
        return fail(error, with_errno("Failed while appending manifest row"));
    }

    store_le<std::uint64_t>(header + 16, row_count + rows.size());
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
        return fail(error, with_errno("Failed to seek to manifest header"));
    }
    if (!write_all(file.fd(), header, kHeaderSize, written)) {
        return fail(error, with_errno("Failed while updating manifest header"));
    }
    if (!file.close()) {
        return fail(error, with_errno("Failed to flush appended manifest"));
    }
    return succeed(error);
}

bool read_impl(const std::string& path, std::vector<WindowRow>* rows, std::string* error,
               std::uint64_t* checksum) {
    if (rows == nullptr) {
        return fail(error, "rows pointer cannot be null");
    }
    detail::OpenFailure why{};
    struct stat info {};
    const int fd = detail::open_regular_file(fs::path(path), why, &info);
    if (fd < 0) {
        if (why == detail::OpenFailure::NotRegular) {
            return fail(error, "Window manifest is not a regular file: " + path);
        }
        return fail(error, with_errno("Failed to open manifest for reading"));
    }
    File file(fd);
    // The header first: a file that is no window manifest costs 24 bytes, whatever its size.
    char header[kHeaderSize];
    if (read_up_to(file.fd(), header, kHeaderSize) < kHeaderSize || !header_is_valid(header)) {
        return fail(error, "Invalid manifest header while reading: " + path);
    }
    const std::uint64_t row_count = load_le<std::uint64_t>(header + 16);
    // Then only the counted records, and never more than the file holds: memory follows what
    // the header counts and the file really has, not the file's size or a forged count.
    const std::uint64_t file_size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    const std::uint64_t present =
        file_size > kHeaderSize ? (file_size - kHeaderSize) / kRecordSize : 0;
    const std::uint64_t wanted = std::min(row_count, present);
    const std::size_t bytes = static_cast<std::size_t>(wanted) * kRecordSize;
    const auto buffer = make_buffer(std::max<std::size_t>(bytes, 1));
    const std::size_t size = read_up_to(file.fd(), buffer.get(), bytes);
    // The file may have shrunk since fstat: only whole records read count.
    const std::uint64_t readable = size / kRecordSize;
    if (checksum != nullptr) {
        // Bytes beyond the counted records change the file, so they change its checksum too.
        detail::ContentChecksum sum;
        sum.update(header, kHeaderSize);
        sum.update(buffer.get(), size);
        char tail[4096];
        for (std::size_t got; (got = read_up_to(file.fd(), tail, sizeof tail)) > 0;) {
            sum.update(tail, got);
        }
        *checksum = sum.value();
    }

    rows->clear();
    rows->reserve(static_cast<std::size_t>(readable));
    const char* record = buffer.get();
    for (std::uint64_t i = 0; i < readable; ++i, record += kRecordSize) {
        decode_record(record, rows->emplace_back());
    }
    if (readable < row_count) {
        return fail(error, "Truncated manifest while reading rows: " + path);
    }
    return succeed(error);
}

// The records a sequence gives, compared with the file's bytes piece by piece while the bytes
// feed the checksum: one pass over small buffers, no record decoded into a WindowRow.
bool matches_impl(const std::string& path, const WindowSequence& sequence,
                  std::uint64_t& checksum) {
    // Whole records per piece, small enough to stay in the cache between the read, the
    // checksum and the comparison.
    constexpr std::size_t kPieceRecords = 2048;
    if (sequence.count > (std::numeric_limits<std::uint64_t>::max() - kHeaderSize) / kRecordSize) {
        return false;
    }
    const std::uint64_t expected_size = kHeaderSize + sequence.count * kRecordSize;
    detail::OpenFailure why{};
    struct stat info {};
    const int fd = detail::open_regular_file(fs::path(path), why, &info);
    if (fd < 0) {
        return false;
    }
    File file(fd);
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != expected_size) {
        return false;
    }
    char header[kHeaderSize];
    if (read_up_to(file.fd(), header, kHeaderSize) < kHeaderSize || !header_is_valid(header) ||
        load_le<std::uint32_t>(header + 12) != 0 ||
        load_le<std::uint64_t>(header + 16) != sequence.count) {
        return false;
    }
    detail::ContentChecksum sum;
    sum.update(header, kHeaderSize);
    const auto piece = make_buffer(kPieceRecords * kRecordSize);
    std::int64_t start = sequence.first;
    for (std::uint64_t done = 0; done < sequence.count;) {
        const auto records =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPieceRecords, sequence.count - done));
        const std::size_t bytes = records * kRecordSize;
        if (read_up_to(file.fd(), piece.get(), bytes) != bytes) {
            return false;
        }
        sum.update(piece.get(), bytes);
        const char* record = piece.get();
        for (std::size_t r = 0; r < records; ++r, record += kRecordSize) {
            const std::int64_t target_start =
                sequence.has_target ? start + sequence.target_offset : kEmpty;
            const std::int64_t target_end =
                sequence.has_target ? target_start + sequence.future_horizon : kEmpty;
            if (load_le<std::uint64_t>(record) != static_cast<std::uint64_t>(start) ||
                load_le<std::uint64_t>(record + 8) !=
                    static_cast<std::uint64_t>(start + sequence.window_length - 1) ||
                load_le<std::uint64_t>(record + 16) != static_cast<std::uint64_t>(target_start) ||
                load_le<std::uint64_t>(record + 24) != static_cast<std::uint64_t>(target_end)) {
                return false;
            }
            start += sequence.stride;
        }
        done += records;
    }
    // Nothing after the counted records (the file may have grown since fstat).
    char extra = 0;
    if (read_up_to(file.fd(), &extra, 1) != 0) {
        return false;
    }
    checksum = sum.value();
    return true;
}

// Turns any exception from the standard library into a false result naming the operation.
template <class Body> bool guarded(const char* operation, std::string* error, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail(error, std::string("Exception in ") + operation + ": " + e.what());
    } catch (...) {
        return fail(error, std::string("Exception in ") + operation + ": unknown exception");
    }
}

} // namespace

std::filesystem::path window_file_path(const std::filesystem::path& output_dir,
                                       const std::string& ticker) {
    return output_dir / (ticker + "_windows.parquet");
}

bool write_windows_manifest_parquet(const std::string& path, const std::vector<WindowRow>& rows,
                                    std::string* error) {
    return guarded("write_windows_manifest_parquet", error,
                   [&] { return write_rows(path, rows, error); });
}

bool write_window_walk_manifest(const std::string& path, const SingleTickerWindowSpec& spec,
                                std::int64_t input_rows, std::string* error,
                                detail::StagedWrites* staged, std::uint64_t* checksum) {
    return guarded("write_window_walk_manifest", error, [&] {
        const std::int64_t count = walk_window_count(spec, input_rows);
        return write_impl(
            path, static_cast<std::uint64_t>(count),
            [&spec, input_rows](char* out) { encode_walk(out, spec, input_rows); }, error,
            staged, checksum);
    });
}

bool write_window_starts_manifest(const std::string& path, const SingleTickerWindowSpec& spec,
                                  const std::vector<std::int64_t>& start_rows, std::string* error,
                                  detail::StagedWrites* staged, std::uint64_t* checksum) {
    return guarded("write_window_starts_manifest", error, [&] {
        const auto encode = [&spec, &start_rows](char* out) {
            for (const std::int64_t start : start_rows) {
                encode_window(out, spec, start, start + spec.window_length - 1);
                out += kRecordSize;
            }
        };
        return write_impl(path, start_rows.size(), encode, error, staged, checksum);
    });
}

bool append_windows_manifest_parquet_batch(const std::string& path,
                                           const std::vector<WindowRow>& rows,
                                           std::string* error) {
    return guarded("append_windows_manifest_parquet_batch", error,
                   [&] { return append_impl(path, rows, error); });
}

bool append_windows_manifest_parquet(const std::string& path, const WindowRow& row,
                                     std::string* error) {
    // A single row is a batch of one, and reports its exceptions as the batch operation does.
    return guarded("append_windows_manifest_parquet_batch", error, [&] {
        return append_impl(path, std::vector<WindowRow>{row}, error);
    });
}

bool window_file_matches(const std::string& path, const WindowSequence& sequence,
                         std::uint64_t& checksum) {
    try {
        return matches_impl(path, sequence, checksum);
    } catch (const std::exception&) {
        return false;
    }
}

bool read_windows_manifest_parquet(const std::string& path, std::vector<WindowRow>* rows,
                                   std::string* error) {
    return guarded("read_windows_manifest_parquet", error,
                   [&] { return read_impl(path, rows, error, nullptr); });
}

bool read_windows_manifest_parquet(const std::string& path, std::vector<WindowRow>* rows,
                                   std::string* error, std::uint64_t* checksum) {
    return guarded("read_windows_manifest_parquet", error,
                   [&] { return read_impl(path, rows, error, checksum); });
}

} // namespace vantrel
