/*
 * Writes and reads the .npy files of a row store, one float64 matrix of rows by stored columns
 * plus one int64 vector of timestamps per ticker. npy_header builds headers byte for byte as NumPy
 * does. parse_npy_header reads them back through HeaderText, and npy_mismatch compares the result
 * with the expected dtype, order and shape. During writes, BlockSums checksums the emitted bytes
 * in blocks of store_block_bytes. BlockChecks later verifies blocks of a MappedFile on demand,
 * with one thread hashing each block while others wait for its outcome. MappedFile maps a whole
 * file read-only and records its size and modification time.
 */
#include "vantrel/row_store.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel_internal/byte_order.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The six magic bytes of the format. The array also holds a trailing NUL, which is why kMagicSize
// rather than sizeof gives the length.
constexpr char kMagic[] = "\x93NUMPY";
constexpr std::size_t kMagicSize = 6;
// The data of an .npy file starts at a multiple of this many bytes.
constexpr std::size_t kAlignment = 64;
// The digits NumPy leaves room for in the first extent of a header.
constexpr std::size_t kGrowthDigits = 21;
// Bytes of rows handed to the file at a time while the rows file is written.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The shape as Python writes a tuple: "(3,)" for one extent, "(3, 4)" for two, "()" for none.
std::string shape_text(const std::vector<std::uint64_t>& shape) {
    // Shape {} gives "()", {3} gives "(3,)" and {3, 4} gives "(3, 4)".
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    // A one-element Python tuple needs the trailing comma.
    text += shape.size() == 1 ? ",)" : ")";
    return text;
}

// Turns an errno value into its message text.
std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Reads the header text of an .npy file: the Python dict literal NumPy writes, with the keys
// descr, fortran_order and shape in any order. A small parser of exactly that literal.
class HeaderText {
public:
    explicit HeaderText(std::string_view text) : text_(text) {}

    // Returns an empty string on success, or else a description of the first problem, filling out
    // along the way. A repeated key overwrites the earlier value. A comma before the closing brace
    // is accepted, as NumPy writes one.
    std::string parse(NpyHeader& out) {
        skip_space();
        if (!take('{')) {
            return "header does not start with '{'";
        }
        bool descr = false;
        bool order = false;
        bool shape = false;
        for (;;) {
            skip_space();
            if (take('}')) {
                break;
            }
            std::string key;
            if (!string_literal(key)) {
                return "header key is not a quoted string";
            }
            skip_space();
            if (!take(':')) {
                return "no ':' after header key '" + key + "'";
            }
            skip_space();
            if (key == "descr") {
                if (!string_literal(out.descr)) {
                    return "descr is not a quoted string";
                }
                descr = true;
            } else if (key == "fortran_order") {
                if (word("True")) {
                    out.fortran_order = true;
                } else if (word("False")) {
                    out.fortran_order = false;
                } else {
                    return "fortran_order is neither True nor False";
                }
                order = true;
            } else if (key == "shape") {
                if (!tuple(out.shape)) {
                    return "shape is not a tuple of non-negative integers";
                }
                shape = true;
            } else {
                return "unknown header key '" + key + "'";
            }
            skip_space();
            if (take(',')) {
                continue;
            }
            skip_space();
            if (take('}')) {
                break;
            }
            return "header entries are not separated by ','";
        }
        skip_space();
        // Only whitespace may follow the closing brace, which covers the spaces and newline NumPy
        // pads with.
        if (pos_ != text_.size()) {
            return "text after the header's closing '}'";
        }
        if (!descr || !order || !shape) {
            // Only the first missing key is named, checked in the order descr, fortran_order,
            // shape.
            return std::string("header lacks ") + (!descr ? "descr" : !order ? "fortran_order" : "shape");
        }
        return {};
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\t' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        // Matches a prefix only, and substr clamps at the end of the text. "Truex" therefore
        // consumes "True" and leaves "x" for the separator check to refuse.
        if (text_.substr(pos_, w.size()) == w) {
            pos_ += w.size();
            return true;
        }
        return false;
    }
    bool string_literal(std::string& out) {
        // Both single and double quotes are accepted. The literal ends at the next quote of the
        // same kind.
        if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
            return false;
        }
        const char quote = text_[pos_++];
        const std::size_t end = text_.find(quote, pos_);
        if (end == std::string_view::npos) {
            return false;
        }
        out.assign(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return true;
    }
    // Accepts "()", "(3,)", "(3, 4)" and "(3, 4,)". Extents are unsigned decimals, so a sign, or a
    // value above 2^64 − 1, makes from_chars fail.
    bool tuple(std::vector<std::uint64_t>& out) {
        out.clear();
        if (!take('(')) {
            return false;
        }
        for (;;) {
            skip_space();
            if (take(')')) {
                return true;
            }
            std::uint64_t value = 0;
            const char* first = text_.data() + pos_;
            const char* last = text_.data() + text_.size();
            const auto [end, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || end == first) {
                return false;
            }
            pos_ += static_cast<std::size_t>(end - first);
            // Python 2 wrote long extents as "3L".
            take('L');
            out.push_back(value);
            skip_space();
            if (take(',')) {
                continue;
            }
            skip_space();
            return take(')');
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The element size of `type`.
constexpr std::size_t element_size(NpyType) { return 8; }

// The block checksums of bytes handed over in pieces of any size, in file order.
class BlockSums {
public:
    // The optional lets close_block start a fresh checksum state for each block by emplacing
    // again.
    BlockSums() { sum_.emplace(); }

    void update(const char* data, std::size_t size) {
        while (size != 0) {
            // Fills the current block up to store_block_bytes. A piece that spans a boundary
            // closes the block and continues into the next one, so the sums do not depend on how
            // the bytes were split into pieces.
            const std::size_t take = std::min(size, store_block_bytes - filled_);
            sum_->update(data, take);
            filled_ += take;
            data += take;
            size -= take;
            if (filled_ == store_block_bytes) {
                close_block();
            }
        }
    }

    // The checksums of every block, the last (shorter) one included.
    std::vector<std::uint64_t> finish() {
        // A stream with no bytes yields no sums, the same as block_checksums on size 0.
        if (filled_ != 0) {
            close_block();
        }
        return std::move(sums_);
    }

private:
    void close_block() {
        sums_.push_back(sum_->value());
        sum_.emplace();
        filled_ = 0;
    }

    std::optional<detail::ContentChecksum> sum_;
    std::size_t filled_ = 0;
    std::vector<std::uint64_t> sums_;
};

} // namespace

// Produces the same sums as BlockSums does over one contiguous buffer. A size of 2.5 blocks gives
// three sums, the last covering half a block.
std::vector<std::uint64_t> block_checksums(const char* data, std::size_t size) {
    std::vector<std::uint64_t> sums;
    sums.reserve(block_count(size));
    for (std::size_t begin = 0; begin < size; begin += store_block_bytes) {
        sums.push_back(
            detail::content_checksum(data + begin, std::min(store_block_bytes, size - begin)));
    }
    return sums;
}

// Holds one atomic state per expected sum, all starting unchecked.
BlockChecks::BlockChecks(std::vector<std::uint64_t> expected)
    : expected_(std::move(expected)),
      state_(std::make_unique<std::atomic<std::uint8_t>[]>(expected_.size())) {
    for (std::size_t i = 0; i < expected_.size(); ++i) {
        state_[i].store(unchecked, std::memory_order_relaxed);
    }
}

// Returns whether the block's bytes match its expected sum. The first caller to swap unchecked for
// hashing computes the sum, and later callers read the recorded outcome.
bool BlockChecks::settle(const MappedFile& file, std::size_t block) const {
    std::atomic<std::uint8_t>& state = state_[block];
    for (;;) {
        std::uint8_t seen = unchecked;
        // On failure, seen receives the current state. The acquire ordering pairs with the release
        // store below, so a thread that reads sound or broken sees a finished outcome.
        if (state.compare_exchange_strong(seen, hashing, std::memory_order_acquire)) {
            const std::size_t begin = block * store_block_bytes;
            // A block that starts at or past the end of the file counts as broken, without any
            // byte being read.
            const bool match =
                begin < file.size() &&
                detail::content_checksum(file.data() + begin,
                                         std::min(store_block_bytes, file.size() - begin)) ==
                    expected_[block];
            state.store(match ? sound : broken, std::memory_order_release);
            return match;
        }
        if (seen == sound || seen == broken) {
            return seen == sound;
        }
        // Another thread is hashing the block: its outcome is a few hundred microseconds away.
        std::this_thread::yield();
    }
}

// Only Float64 maps to <f8. Every other type is written as little-endian int64.
const char* npy_descr(NpyType type) { return type == NpyType::Float64 ? "<f8" : "<i8"; }

std::string npy_header(NpyType type, const std::vector<std::uint64_t>& shape) {
    std::string dict = "{'descr': '";
    dict += npy_descr(type);
    dict += "', 'fortran_order': False, 'shape': ";
    dict += shape_text(shape);
    dict += ", }";
    // Spare room for the first extent to grow to 21 digits in place, then padding: the same
    // bytes as NumPy's writer (which pads a full block when the text already ends on one).
    if (!shape.empty()) {
        // For shape {1000, 5}, "1000" has 4 digits, so 17 spaces are reserved.
        const std::size_t digits = std::to_string(shape.front()).size();
        dict.append(kGrowthDigits > digits ? kGrowthDigits - digits : 0, ' ');
    }
    // Magic (6), version (2), length (2), the dict, spaces, '\n': a multiple of 64 in all.
    const std::size_t unpadded = kMagicSize + 4 + dict.size() + 1;
    // If unpadded is 118, this appends 10 spaces, making 128 bytes. When unpadded is already a
    // multiple of 64, it appends a full 64 spaces rather than none.
    dict.append(kAlignment - unpadded % kAlignment, ' ');
    dict += '\n';
    std::string out(kMagic, kMagicSize);
    out += '\x01';
    out += '\x00';
    // Version 1.0 stores the length in two little-endian bytes, so the dict has to stay under
    // 65536 bytes.
    const auto length = static_cast<std::uint16_t>(dict.size());
    out += static_cast<char>(length & 0xff);
    out += static_cast<char>(length >> 8);
    out += dict;
    return out;
}

Result<NpyHeader> parse_npy_header(const char* data, std::size_t size) {
    using R = Result<NpyHeader>;
    const auto refuse = [](std::string why) {
        return R::failure(ErrorCode::InputFormat, "Not a readable .npy file: " + std::move(why));
    };
    // The magic and both version bytes must be present before anything else is read.
    if (size < kMagicSize + 2 || std::memcmp(data, kMagic, kMagicSize) != 0) {
        return refuse("no .npy magic at the start");
    }
    const auto major = static_cast<unsigned char>(data[kMagicSize]);
    std::size_t prefix = 0;
    std::size_t length = 0;
    // Version 1 uses a 2-byte header length, and versions 2 and 3 a 4-byte one, both
    // little-endian. The prefix covers the magic, the version and the length.
    if (major == 1) {
        prefix = kMagicSize + 4;
        if (size < prefix) {
            return refuse("file ends inside the header length");
        }
        length = detail::load_le<std::uint16_t>(data + kMagicSize + 2);
    } else if (major == 2 || major == 3) {
        prefix = kMagicSize + 6;
        if (size < prefix) {
            return refuse("file ends inside the header length");
        }
        length = detail::load_le<std::uint32_t>(data + kMagicSize + 2);
    } else {
        return refuse("unknown format version " + std::to_string(major) + "." +
                      std::to_string(static_cast<unsigned char>(data[kMagicSize + 1])));
    }
    // Written as length > size − prefix, which cannot underflow because size >= prefix here.
    if (length > size - prefix) {
        return refuse("header of " + std::to_string(length) + " bytes runs past the end of the " +
                      std::to_string(size) + "-byte file");
    }
    NpyHeader header;
    if (std::string why = HeaderText(std::string_view(data + prefix, length)).parse(header);
        !why.empty()) {
        return refuse(std::move(why));
    }
    header.data_offset = prefix + length;
    return R::success(std::move(header));
}

// Returns a description of the first difference found, such as "dtype <i8, expected <f8", or an
// empty string when the header matches.
std::string npy_mismatch(const NpyHeader& header, NpyType type,
                         const std::vector<std::uint64_t>& shape) {
    if (header.descr != npy_descr(type)) {
        return std::string("dtype ") + header.descr + ", expected " + npy_descr(type);
    }
    if (header.fortran_order) {
        return "Fortran order, expected C order";
    }
    if (header.shape != shape) {
        return "shape " + shape_text(header.shape) + ", expected " + shape_text(shape);
    }
    return {};
}

Status write_npy_file(const fs::path& path, NpyType type, const std::vector<std::uint64_t>& shape,
                      const void* data) {
    // count is the product of the extents. An empty shape gives 1, a single element.
    std::size_t count = 1;
    for (const std::uint64_t extent : shape) {
        count *= static_cast<std::size_t>(extent);
    }
    const std::string header = npy_header(type, shape);
    const auto failure = detail::replace_file_contents_with(path, [&](const detail::EmitBytes& emit) {
        // The data is emitted only if the header was written and the shape holds at least one
        // element.
        if (emit(header.data(), header.size()) && count != 0) {
            emit(static_cast<const char*>(data), count * element_size(type));
        }
    });
    if (failure) {
        return Status::failure(ErrorCode::IO, "Failed to write " + path.string() + ": " +
                                                  failure->error.message());
    }
    return {};
}

// A mapping exists only for a non-empty file. An empty file leaves address_ null.
MappedFile::~MappedFile() {
    if (address_ != nullptr) {
        ::munmap(address_, size_);
    }
}

// The source is left with no mapping, so its destructor does not unmap the moved region.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)),
      stamp_(other.stamp_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The current mapping is released before this object takes over the other's.
        if (address_ != nullptr) {
            ::munmap(address_, size_);
        }
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
        stamp_ = other.stamp_;
    }
    return *this;
}

Result<MappedFile> MappedFile::open(const fs::path& path) {
    using R = Result<MappedFile>;
    detail::OpenFailure why = detail::OpenFailure::System;
    struct ::stat info {};
    // open_regular_file fills in why and info. errno is read right after a failure, before later
    // calls can change it.
    const int fd = detail::open_regular_file(path, why, &info);
    if (fd < 0) {
        // Only a system error with ENOENT becomes NotFound. A non-regular path, or any other
        // error, becomes IO.
        if (why == detail::OpenFailure::System && errno == ENOENT) {
            return R::failure(ErrorCode::NotFound, "missing");
        }
        return R::failure(ErrorCode::IO, why == detail::OpenFailure::NotRegular
                                             ? std::string("not a regular file")
                                             : error_text(errno));
    }
    MappedFile file;
    file.size_ = static_cast<std::size_t>(info.st_size);
    file.stamp_.size = static_cast<std::uint64_t>(info.st_size);
    file.stamp_.mtime_ns = detail::modification_time_ns(info);
    // mmap refuses a zero length, so an empty file is returned unmapped with size 0.
    if (file.size_ != 0) {
        void* address = ::mmap(nullptr, file.size_, PROT_READ, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            return R::failure(ErrorCode::IO, "cannot be mapped: " + error_text(error));
        }
        file.address_ = address;
    }
    ::close(fd);
    return R::success(std::move(file));
}

// Feature columns come first, then each target not already named. Features {a, b} with targets {b,
// c} give {a, b, c}.
std::vector<std::string> store_columns(const std::vector<std::string>& feature_columns,
                                       const std::vector<std::string>& target_columns) {
    std::vector<std::string> columns = feature_columns;
    for (const std::string& target : target_columns) {
        if (std::find(columns.begin(), columns.end(), target) == columns.end()) {
            columns.push_back(target);
        }
    }
    return columns;
}

fs::path store_rows_path(const fs::path& dir, const std::string& ticker) {
    return dir / (ticker + "_rows.npy");
}

fs::path store_times_path(const fs::path& dir, const std::string& ticker) {
    return dir / (ticker + "_times.npy");
}

Result<StoreStamps> write_row_store(const fs::path& dir, const std::string& ticker,
                                    const CsvFrame& frame, const std::vector<std::string>& columns,
                                    detail::StagedWrites* staged) {
    // The frame's column of each stored column; a repeated name is its last column, as a load
    // resolves it.
    std::vector<const double*> sources;
    sources.reserve(columns.size());
    const std::size_t rows = frame.timestamps.size();
    for (const std::string& name : columns) {
        const auto found = std::find(frame.column_names.rbegin(), frame.column_names.rend(), name);
        if (found == frame.column_names.rend()) {
            return Status::failure(ErrorCode::InvalidArgument,
                                   "Row store column not found: " + name);
        }
        // Converts the reverse iterator to an index: a match at rbegin gives size − 1, the last
        // column.
        const auto position = static_cast<std::size_t>(frame.column_names.rend() - found - 1);
        // Requires the column to exist and to hold one value per timestamp, so the transposition
        // below never reads past the end of a column.
        if (position >= frame.columns.size() || frame.columns[position].size() != rows) {
            return Status::failure(ErrorCode::InvalidArgument,
                                   "Row store column " + name + " does not hold one value per row");
        }
        sources.push_back(frame.columns[position].data());
    }
    const std::size_t width = columns.size();
    const fs::path rows_path = store_rows_path(dir, ticker);
    const fs::path times_path = store_times_path(dir, ticker);
    detail::ReplaceOptions options;
    // Both file writes share these options, including the staged writes and the stamp.
    options.staged = staged;

    // The rows file: the header, then the rows in pieces, each transposed from the columns into
    // one reused buffer.
    const std::string rows_header = npy_header(NpyType::Float64, {rows, width});
    detail::WrittenStamp written;
    options.stamp = &written;
    BlockSums rows_sums;
    auto failure = detail::replace_file_contents_with(
        rows_path,
        [&](const detail::EmitBytes& to_file) {
            // Every emitted byte, header included, goes through the block sums, so the sums cover
            // the whole file as written.
            const auto emit = [&](const char* data, std::size_t size) {
                rows_sums.update(data, size);
                return to_file(data, size);
            };
            // With no columns only the header is written, which also keeps width * 8 below from
            // dividing by zero.
            if (!emit(rows_header.data(), rows_header.size()) || width == 0) {
                return;
            }
            // For width 10, 1 MiB / 80 bytes gives 13107 rows per piece. A row wider than 1 MiB
            // still gets one row per piece.
            const std::size_t piece_rows = std::max<std::size_t>(1, kPieceBytes / (width * 8));
            // The buffer is sized for one full piece. A shorter last piece uses only its first
            // rows.
            std::vector<double> piece(std::min(rows, piece_rows) * width);
            for (std::size_t begin = 0; begin < rows; begin += piece_rows) {
                const std::size_t end = std::min(rows, begin + piece_rows);
                for (std::size_t c = 0; c < width; ++c) {
                    const double* source = sources[c];
                    for (std::size_t r = begin; r < end; ++r) {
                        // Column c of row r lands at r * width + c, which is the C-order layout
                        // the header declares.
                        piece[(r - begin) * width + c] = source[r];
                    }
                }
                if (!emit(reinterpret_cast<const char*>(piece.data()),
                          (end - begin) * width * sizeof(double))) {
                    return;
                }
            }
        },
        options);
    if (failure) {
        return Status::failure(ErrorCode::IO, "Failed to write row store file " +
                                                  rows_path.string() + ": " +
                                                  failure->error.message());
    }
    StoreStamps stamps;
    // The rows write fills written. It is read here, before the times write overwrites it.
    stamps.rows = FileStamp{written.size, written.mtime_ns, std::nullopt};
    stamps.rows_blocks = rows_sums.finish();

    const std::string times_header = npy_header(NpyType::Int64, {rows});
    BlockSums times_sums;
    failure = detail::replace_file_contents_with(
        times_path,
        [&](const detail::EmitBytes& to_file) {
            const auto emit = [&](const char* data, std::size_t size) {
                times_sums.update(data, size);
                return to_file(data, size);
            };
            // With zero rows the times file holds only its header.
            if (emit(times_header.data(), times_header.size()) && rows != 0) {
                emit(reinterpret_cast<const char*>(frame.timestamps.data()),
                     rows * sizeof(std::int64_t));
            }
        },
        options);
    if (failure) {
        return Status::failure(ErrorCode::IO, "Failed to write row store file " +
                                                  times_path.string() + ": " +
                                                  failure->error.message());
    }
    // written now holds the stamp of the times file.
    stamps.times = FileStamp{written.size, written.mtime_ns, std::nullopt};
    stamps.times_blocks = times_sums.finish();
    return Result<StoreStamps>::success(std::move(stamps));
}

} // namespace vantrel
