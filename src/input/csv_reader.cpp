#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fast_parse.hpp"
#include "vantrel/listing.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/input_detail.hpp"

namespace vantrel {
namespace detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compressed bytes read at a time for a gzip file's header line alone.
constexpr std::size_t kHeaderInputBytes = std::size_t{64} << 10;

/// Reads a file through one buffer that always ends at a line boundary or at the end of the
/// file: each call of `next_lines` hands out the complete lines that follow the previous ones.
/// The bytes come from the descriptor, or from `gzip` (which reads it) when that is given.
class LineChunks {
public:
    /// The buffer grows for a long line up to `most_bytes`; a line longer than that ends the
    /// file there, and too_long() tells.
    LineChunks(int fd, std::size_t chunk_bytes, GzipInflater* gzip = nullptr,
               std::size_t most_bytes = std::numeric_limits<std::size_t>::max())
        : fd_(fd), gzip_(gzip), capacity_(std::max<std::size_t>(chunk_bytes, 1)),
          most_bytes_(std::max(most_bytes, capacity_)),
          buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

    /// Feeds every byte read from the descriptor from now on to `sum`, in file order.
    void checksum_into(ContentChecksum* sum) { sum_ = sum; }

    /// Hands out the first `size` bytes of `buffer` (of `capacity` bytes) as the whole file.
    LineChunks(std::unique_ptr<char[]> buffer, std::size_t capacity, std::size_t size)
        : fd_(-1), gzip_(nullptr), capacity_(capacity), most_bytes_(capacity),
          buffer_(std::move(buffer)), filled_(size), end_of_file_(true) {}

    /// The next run of complete lines, [first, last): `last` is just past a line feed, or the
    /// end of the file. Empty (first == last) when the file has no bytes left.
    bool next_lines(const char*& first, const char*& last) {
        for (;;) {
            const char* begin = buffer_.get() + start_;
            const std::size_t available = filled_ - start_;
            if (end_of_file_) {
                first = begin;
                last = begin + available;
                start_ = filled_;
                return available > 0;
            }
            if (const void* line_feed = ::memrchr(begin, '\n', available)) {
                first = begin;
                last = static_cast<const char*>(line_feed) + 1;
                start_ = static_cast<std::size_t>(last - buffer_.get());
                return true;
            }
            refill();
        }
    }

    /// The first line without its line feed, or the whole file if it has none; false when the
    /// file is empty. The bytes after it are handed out by next_lines.
    bool first_line(std::string_view& line) {
        std::size_t searched = 0;
        for (;;) {
            const char* begin = buffer_.get() + start_;
            const std::size_t available = filled_ - start_;
            if (const void* line_feed = std::memchr(begin + searched, '\n', available - searched)) {
                const auto length =
                    static_cast<std::size_t>(static_cast<const char*>(line_feed) - begin);
                line = std::string_view(begin, length);
                start_ += length + 1;
                return true;
            }
            if (end_of_file_) {
                line = std::string_view(begin, available);
                start_ = filled_;
                return available > 0;
            }
            searched = available;
            refill();
        }
    }

    /// For a file whose lines end in carriage returns alone (no line feed anywhere, so
    /// first_line read it all): turns every carriage return into a line feed and hands the file
    /// out again from its start. False, changing nothing, for any other file.
    bool rewind_carriage_return_lines() {
        if (!end_of_file_ || std::memchr(buffer_.get(), '\n', filled_) != nullptr ||
            std::memchr(buffer_.get(), '\r', filled_) == nullptr)
            return false;
        std::replace(buffer_.get(), buffer_.get() + filled_, '\r', '\n');
        start_ = 0;
        return true;
    }

    /// The bytes read so far but not yet handed out.
    std::string_view pending() const {
        return std::string_view(buffer_.get() + start_, filled_ - start_);
    }
    bool at_end_of_file() const { return end_of_file_; }
    /// Whether a line outgrew the buffer's bound, ending the file early.
    bool too_long() const { return too_long_; }

    /// Fills the buffer as far as it goes without handing anything out. Called after
    /// first_line, which has handed out at least one byte, so the buffer never grows here.
    void prefetch() {
        if (!end_of_file_) refill();
    }

private:
    /// Moves the unread tail to the front (growing the buffer when the tail fills it) and
    /// reads until the buffer is full or the file ends. A read error ends the file, as it
    /// ends the lines of a stream.
    void refill() {
        if (start_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + start_, filled_ - start_);
            filled_ -= start_;
            start_ = 0;
        }
        if (filled_ == capacity_) {
            if (capacity_ >= most_bytes_) {
                too_long_ = true;
                end_of_file_ = true;
                return;
            }
            const std::size_t grown =
                capacity_ > most_bytes_ / 2 ? most_bytes_ : capacity_ * 2;
            auto bigger = std::make_unique_for_overwrite<char[]>(grown);
            std::memcpy(bigger.get(), buffer_.get(), filled_);
            buffer_ = std::move(bigger);
            capacity_ = grown;
        }
        if (gzip_ != nullptr) {
            const std::size_t wanted = capacity_ - filled_;
            const std::size_t n = gzip_->read(buffer_.get() + filled_, wanted);
            filled_ += n;
            end_of_file_ = n < wanted;
            return;
        }
        while (filled_ < capacity_) {
            const ssize_t n = ::read(fd_, buffer_.get() + filled_, capacity_ - filled_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                end_of_file_ = true;
                return;
            }
            if (sum_ != nullptr) sum_->update(buffer_.get() + filled_, static_cast<std::size_t>(n));
            filled_ += static_cast<std::size_t>(n);
        }
    }

    int fd_;
    GzipInflater* gzip_;
    ContentChecksum* sum_ = nullptr;
    std::size_t capacity_;
    std::size_t most_bytes_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    bool end_of_file_ = false;
    bool too_long_ = false;
};

/// Closes a descriptor on scope exit.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

/// Opens the CSV file at `path` with its status in `info`: the descriptor, or -1 with `error`
/// set. A FIFO or a device is refused before a read could wait on it forever.
int open_csv(const std::filesystem::path& path, struct stat& info, std::string& error) {
    OpenFailure why{};
    const int fd = open_regular_file(path, why, &info);
    if (fd < 0) {
        error = why == OpenFailure::NotRegular
                    ? "CSV is not a regular file: " + path.string()
                    : "Failed to open CSV: " + path.string() + ": " + std::strerror(errno);
    }
    return fd;
}

/// Reads the header line of the file `chunks` reads and sets up `frame` for its value columns;
/// `consumed` is the bytes of the line with its end, `cell_count` its cells and `date_index`
/// the timestamp column's position. False with `error` set.
bool read_header(LineChunks& chunks, const std::filesystem::path& path,
                 const CsvReadOptions& options, CsvFrame& frame, std::size_t& consumed,
                 std::size_t& cell_count, std::size_t& date_index, std::string& error) {
    std::string_view header_line;
    if (!chunks.first_line(header_line)) {
        error = "Empty CSV: " + path.string();
        return false;
    }
    // Lines ended by carriage returns alone (old Mac files) are read as any other lines.
    if (header_line.find('\r') != std::string_view::npos && chunks.rewind_carriage_return_lines())
        chunks.first_line(header_line);
    consumed = header_line.size() + 1;
    // A UTF-8 byte order mark before the header is not part of its first cell.
    if (header_line.starts_with(kUtf8ByteOrderMark))
        header_line.remove_prefix(kUtf8ByteOrderMark.size());
    std::vector<std::string> header;
    split_csv_line(header_line, header);
    if (!find_date_column(header, options, date_index, error)) return false;
    if (std::string repeated = duplicate_column_message(header, header[date_index],
                                                        options.used_columns, path.string());
        !repeated.empty()) {
        error = std::move(repeated);
        return false;
    }
    cell_count = header.size();
    start_frame(frame, std::move(header), date_index);
    return true;
}

/// Whether a row's last cell ends at `p`: the end of the lines, a line feed, or a carriage
/// return right before either (trimmed from the cell). Sets `next` past the line feed.
bool at_line_end(const char* p, const char* last, const char*& next) {
    if (p == last) {
        next = p;
        return true;
    }
    if (*p == '\n') {
        next = p + 1;
        return true;
    }
    if (*p == '\r' && (p + 1 == last || p[1] == '\n')) {
        next = p + 1 == last ? last : p + 2;
        return true;
    }
    return false;
}

/// A date cell of a common form at `p`: a calendar text that common_calendar_ns reads, or an
/// epoch integer. Returns the end of the cell's text with its instant in `timestamp`; nullptr
/// otherwise. Whether the cell ends there is the caller's to check.
inline const char* plain_date_cell(const char* p, const char* last, std::int64_t& timestamp) {
    if (const char* end = common_calendar_ns(p, last, timestamp)) return end;
    const char* q = p + (p != last && *p == '-' ? 1 : 0);
    while (q != last && is_digit(*q)) ++q;
    // The integer path needs a digit first, or a '-' and one more byte.
    if (q - p < 1 || (*p == '-' && q - p < 2)) return nullptr;
    return epoch_integer_ns(p, q, timestamp) ? q : nullptr;
}

/// One row in the common shape, with nothing to trim or unquote: `cell_count` cells separated
/// by commas, the one at `date_index` a date of a plain form (plain_date_cell), the others
/// empty or plain decimal numbers. On success stores the row in `timestamp` and `values` and
/// returns the start of the next line; nullptr when the row is anything else, for the general
/// path to decide. `p` is the first byte of a non-empty line.
const char* parse_plain_row(const char* p, const char* last, std::size_t cell_count,
                            std::size_t date_index, std::int64_t& timestamp, double* values) {
    const char* next = nullptr;
    for (std::size_t c = 0;; ++c) {
        const bool final_cell = c + 1 == cell_count;
        if (c == date_index) {
            p = plain_date_cell(p, last, timestamp);
            if (p == nullptr) return nullptr;
        } else if (p == last || *p == ',') {
            *values++ = kNaN;
        } else if (final_cell && at_line_end(p, last, next)) {
            *values = kNaN;
            return next;
        } else {
            p = plain_value(p, last, *values++);
            if (p == nullptr) return nullptr;
        }
        // A comma after the last cell means one cell too many: the general path words it.
        if (final_cell) return at_line_end(p, last, next) ? next : nullptr;
        if (p == last || *p != ',') return nullptr;
        ++p;
    }
}

/// Number of cells of a line as split_csv_line counts them: commas outside quotes, plus one.
std::size_t count_cells(std::string_view line) {
    std::size_t cells = 1;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') quoted = !quoted;
        cells += (c == ',' && !quoted) ? 1 : 0;
    }
    return cells;
}

/// Every line that parse_plain_row declines, the general way: split, count, date, values.
class GeneralRows {
public:
    GeneralRows(std::size_t cell_count, std::size_t date_index, const CsvReadOptions& options)
        : cell_count_(cell_count), date_index_(date_index), options_(options) {
        views_.reserve(cell_count);
    }

    /// Appends the row of `line`, line number `line_number` of the file at `path`.
    bool append(std::string_view line, CsvFrame& frame, std::string& error,
                std::uint64_t line_number, const std::filesystem::path& path) {
        const std::size_t cells = count_cells(line);
        if (cells != cell_count_) {
            error = "Row has " + std::to_string(cells) + " cells, expected " +
                    std::to_string(cell_count_);
            return false;
        }
        views_.clear();
        if (line.find('"') != std::string_view::npos) {
            split_csv_line(line, owned_);
            views_.assign(owned_.begin(), owned_.end());
        } else {
            std::size_t from = 0;
            for (;;) {
                const std::size_t comma = line.find(',', from);
                views_.push_back(trim(line.substr(from, comma - from)));
                if (comma == std::string_view::npos) break;
                from = comma + 1;
            }
        }
        const std::string_view date = views_[date_index_];
        std::optional<std::int64_t> timestamp;
        if (options_.date_format) {
            timestamp = parse_date_with_format(date, *options_.date_format);
        } else {
            bool handled = false;
            timestamp = parse_date_to_ns_fast(date, handled);
            if (!handled) timestamp = parse_date_to_ns_reference(date);
        }
        if (!timestamp) {
            error = date_cell_message(date, line_number, path);
            return false;
        }
        frame.timestamps.push_back(*timestamp);
        std::size_t column = 0;
        for (std::size_t i = 0; i < cell_count_; ++i) {
            if (i == date_index_) continue;
            const double value = parse_value(views_[i]);
            frame.columns[column].push_back(value);
            note_value_cell(frame, column, views_[i], value);
            ++column;
        }
        return true;
    }

private:
    std::size_t cell_count_;
    std::size_t date_index_;
    const CsvReadOptions& options_;
    std::vector<std::string_view> views_;
    std::vector<std::string> owned_;
};

/// Asks for transparent huge pages under a large, freshly reserved and still untouched
/// column: far fewer page faults while the rows are appended. Only whole 2 MiB pages inside
/// the block are advised; the advice is a hint and its failure changes nothing.
void advise_huge_pages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < 4 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

/// Reserves `rows` rows in the timestamps or a column.
template <class T> void reserve_column(std::vector<T>& column, std::size_t rows) {
    column.reserve(rows);
    advise_huge_pages(column.data(), column.capacity() * sizeof(T));
}

/// Room for the rows still to come, estimated from the line feeds of the first bytes read.
/// Returns false, reserving only the timestamps, when those bytes hold no whole row: a file
/// of very wide rows, whose columns are then reserved from the first row (reserve_from_row),
/// so that a file of a few wide rows never reserves more per column than its rows need.
bool reserve_rows(CsvFrame& frame, const LineChunks& chunks, std::size_t file_size,
                  std::size_t consumed, std::size_t cell_count) {
    const std::string_view pending = chunks.pending();
    const std::string_view sample = pending.substr(0, std::size_t{64} << 10);
    const auto line_feeds =
        static_cast<std::size_t>(std::count(sample.begin(), sample.end(), '\n'));
    // Bytes still to parse: the rest of a regular file, or at least what has been read.
    std::size_t remaining = pending.size();
    if (!chunks.at_end_of_file() && file_size > consumed)
        remaining = std::max(remaining, file_size - consumed);
    // A row takes at least a byte per cell (its commas and its line end).
    const std::size_t most_rows = remaining / std::max<std::size_t>(cell_count, 2) + 1;
    std::size_t rows = line_feeds + 1;
    if (sample.size() < remaining) {
        const double per_byte =
            sample.empty() ? 0.0
                           : static_cast<double>(line_feeds) / static_cast<double>(sample.size());
        rows = static_cast<std::size_t>(static_cast<double>(remaining) * per_byte * 1.05) + 64;
    }
    rows = std::min(rows, most_rows);
    reserve_column(frame.timestamps, rows);
    if (line_feeds == 0 && sample.size() < remaining) return false;
    for (auto& column : frame.columns) reserve_column(column, rows);
    return true;
}

/// Reserves every column for the rows a file of rows as long as its first one holds:
/// `row_bytes` the first row's length, `remaining` the bytes after it.
void reserve_from_row(CsvFrame& frame, std::size_t row_bytes, std::size_t remaining,
                      std::size_t cell_count) {
    const std::size_t estimate =
        static_cast<std::size_t>(static_cast<double>(remaining) /
                                 static_cast<double>(std::max<std::size_t>(row_bytes, 1)) * 1.05);
    const std::size_t rows =
        1 + std::min(estimate + 1, remaining / std::max<std::size_t>(cell_count, 2) + 1);
    for (auto& column : frame.columns) reserve_column(column, rows);
}

} // namespace

bool read_csv_column_names(const std::filesystem::path& path, const CsvReadOptions& options,
                           std::vector<std::string>& column_names, std::string& error) {
    struct stat info {};
    const int fd = open_csv(path, info, error);
    if (fd < 0) return false;
    const FdCloser closer{fd};
    const std::size_t file_size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    // A gzip file is inflated from small reads, only as far as the header line goes.
    std::optional<GzipInflater> gzip;
    std::size_t content_size = file_size;
    if (starts_gzip(fd)) {
        gzip.emplace(fd, kHeaderInputBytes);
        content_size = gzip_size_hint(fd, file_size);
    }
    // The header alone: a buffer of one chunk grows only for a longer line, and for a gzip
    // file only as far as the memory available.
    const std::size_t most_bytes =
        gzip ? available_memory_bytes() : std::numeric_limits<std::size_t>::max();
    LineChunks chunks(fd,
                      content_size > 0 ? std::min(kReadChunkBytes, content_size + 1)
                                       : kReadChunkBytes,
                      gzip ? &*gzip : nullptr, most_bytes);
    CsvFrame frame;
    std::size_t consumed = 0;
    std::size_t cell_count = 0;
    std::size_t date_index = 0;
    const bool read =
        read_header(chunks, path, options, frame, consumed, cell_count, date_index, error);
    // A header cut short by damage is no header, and a damaged file is reported as such.
    if (gzip && !gzip->failure().empty()) {
        error = decompress_message(path, gzip->failure());
        return false;
    }
    if (chunks.too_long()) {
        error = decompress_message(path, too_large_reason("its first line", most_bytes));
        return false;
    }
    if (!read) return false;
    column_names = std::move(frame.column_names);
    return true;
}

bool read_time_series_csv_chunked(const std::filesystem::path& path, CsvFrame* frame,
                                  std::string& error, std::size_t chunk_bytes, FileStamp* stamp,
                                  const CsvReadOptions& options) {
    if (frame == nullptr) throw std::invalid_argument("read_time_series_csv: frame is null");
    frame->timestamps.clear();
    frame->column_names.clear();
    frame->columns.clear();
    frame->unparseable_cells.clear();
    frame->first_unparseable.clear();
    frame->first_unparseable_row.clear();
    frame->empty_line_rows.clear();
    struct stat info {};
    const int fd = open_csv(path, info, error);
    if (fd < 0) return false;
    const FdCloser closer{fd};
    const std::size_t file_size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    if (stamp != nullptr) {
        stamp->size = static_cast<std::uint64_t>(file_size);
        stamp->mtime_ns = modification_time_ns(info);
    }

    // A gzip file is read whole in one go and inflated whole into one buffer of its inflated
    // size (inflate_gzip: never grown, refused past the memory available), before any line is
    // parsed: a damaged file fails as such rather than by whatever its last bytes would make of
    // a row. The compressed bytes are let go before the rows are parsed.
    std::size_t content_size = file_size;
    std::optional<LineChunks> source;
    // The checksum of the file's bytes as stored (compressed, for a gzip file), taken as they
    // are read, so that a load can tell a file rewritten with its size and time kept.
    std::optional<ContentChecksum> sum;
    if (stamp != nullptr) sum.emplace();
    if (starts_gzip(fd)) {
        auto compressed = std::make_unique_for_overwrite<char[]>(file_size);
        const std::size_t read = read_up_to(fd, compressed.get(), file_size);
        if (sum) sum->update(compressed.get(), read);
        std::unique_ptr<char[]> text;
        std::string reason;
        if (!inflate_gzip(std::string_view(compressed.get(), read),
                          gzip_size_hint(fd, file_size), available_memory_bytes(), text,
                          content_size, reason)) {
            error = decompress_message(path, reason);
            return false;
        }
        compressed.reset();
        source.emplace(std::move(text), content_size, content_size);
    } else {
        // A small file needs no more than its own size (plus one byte to see its end).
        source.emplace(fd, file_size > 0 ? std::min(chunk_bytes, file_size + 1) : chunk_bytes);
        source->checksum_into(sum ? &*sum : nullptr);
    }
    LineChunks& chunks = *source;
    std::size_t header_bytes = 0;
    std::size_t header_cells = 0;
    std::size_t header_date = 0;
    if (!read_header(chunks, path, options, *frame, header_bytes, header_cells, header_date, error))
        return false;
    // Copies whose address never escapes, so that the row loop keeps them in registers instead
    // of reloading them after every call it cannot see into.
    const std::size_t consumed = header_bytes;
    const std::size_t cell_count = header_cells;
    const std::size_t date_index = header_date;
    const std::size_t value_count = cell_count - 1;
    chunks.prefetch();
    bool columns_reserved = reserve_rows(*frame, chunks, content_size, consumed, cell_count);
    // Bytes of the lines handed out before the current run.
    std::size_t handed_out = 0;

    GeneralRows general(cell_count, date_index, options);
    // An explicit layout is read by parse_date_with_format alone, on the general path.
    const bool plain_rows = !options.date_format;
    std::vector<double> values(value_count);
    std::int64_t timestamp = 0;
    std::uint64_t empty_lines = 0;
    const char* p = nullptr;
    const char* last = nullptr;
    while (chunks.next_lines(p, last)) {
        const char* const run_first = p;
        while (p < last) {
            if (!columns_reserved && !frame->timestamps.empty()) {
                // The first row has been read: reserve the columns from its length.
                const std::size_t row_bytes = handed_out + static_cast<std::size_t>(p - run_first);
                const std::size_t read = consumed + row_bytes;
                const std::size_t remaining =
                    std::max<std::size_t>(content_size > read ? content_size - read : 0,
                                          static_cast<std::size_t>(last - p));
                reserve_from_row(*frame, row_bytes, remaining, cell_count);
                columns_reserved = true;
            }
            if (*p == '\n') { // a line of length zero
                ++p;
                ++empty_lines;
                frame->empty_line_rows.push_back(frame->timestamps.size());
                continue;
            }
            if (const char* next = plain_rows ? parse_plain_row(p, last, cell_count, date_index,
                                                                timestamp, values.data())
                                              : nullptr) {
                frame->timestamps.push_back(timestamp);
                for (std::size_t i = 0; i < value_count; ++i)
                    frame->columns[i].push_back(values[i]);
                p = next;
                continue;
            }
            const void* line_feed = std::memchr(p, '\n', static_cast<std::size_t>(last - p));
            const char* line_end = line_feed ? static_cast<const char*>(line_feed) : last;
            // Lines so far: the header, the empty ones and one per row read.
            const std::uint64_t line_number = 2 + empty_lines + frame->timestamps.size();
            if (!general.append(std::string_view(p, static_cast<std::size_t>(line_end - p)), *frame,
                                error, line_number, path))
                return false;
            p = line_feed ? line_end + 1 : last;
        }
        handed_out += static_cast<std::size_t>(last - run_first);
    }
    if (sum) stamp->checksum = sum->value();
    return true;
}

namespace {

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

/// Levenshtein distance between two texts.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

/// A header cell the user may have meant as the timestamp column: `Date` in another case, or
/// a usual name for one.
const std::string* date_column_candidate(const std::vector<std::string>& header) {
    for (const std::string_view wanted : {"date", "datetime", "timestamp", "time"})
        for (const auto& cell : header)
            if (lower_ascii(cell) == wanted) return &cell;
    return nullptr;
}

} // namespace

bool find_date_column(const std::vector<std::string>& header, const CsvReadOptions& options,
                      std::size_t& index, std::string& error) {
    if (options.date_column) {
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == *options.date_column) {
                index = i;
                return true;
            }
        }
        error = "CSV has no date column '" + *options.date_column +
                "' (columns: " + listed_for_message(header) + ")";
        return false;
    }
    if (header[0] == "Date") {
        index = 0;
        return true;
    }
    error = "CSV must have header with first column 'Date' (found '" + header[0] + "'";
    // One cell holding the separators of another dialect: say so rather than name a column.
    if (header.size() == 1 && header[0].find(';') != std::string::npos) {
        error += "; the file looks ';'-separated, and only ',' separates cells";
    } else if (header.size() == 1 && header[0].find('\t') != std::string::npos) {
        error += "; the file looks tab-separated, and only ',' separates cells";
    } else if (const std::string* candidate = date_column_candidate(header)) {
        error += "; pass date_column='" + *candidate + "'";
    }
    error += ")";
    return false;
}

void start_frame(CsvFrame& frame, std::vector<std::string>&& header, std::size_t date_index) {
    frame.column_names.clear();
    frame.column_names.reserve(header.size() - 1);
    for (std::size_t i = 0; i < header.size(); ++i)
        if (i != date_index) frame.column_names.push_back(std::move(header[i]));
    const std::size_t value_count = frame.column_names.size();
    frame.columns.assign(value_count, std::vector<double>());
    frame.unparseable_cells.assign(value_count, 0);
    frame.first_unparseable.assign(value_count, std::string());
    frame.first_unparseable_row.assign(value_count, 0);
}

std::string date_cell_message(std::string_view cell, std::uint64_t line,
                              const std::filesystem::path& path) {
    return "Failed to parse Date cell: '" + std::string(cell) + "' at line " +
           std::to_string(line) + " of " + path.string();
}

} // namespace detail

std::string column_not_found_message(std::string_view kind, std::string_view name,
                                     std::string_view date_column,
                                     const std::vector<std::string>& column_names) {
    std::vector<std::string_view> listed;
    listed.reserve(column_names.size() + 1);
    if (!date_column.empty()) listed.push_back(date_column);
    listed.insert(listed.end(), column_names.begin(), column_names.end());
    std::string message = std::string(kind) + " column not found in CSV: " + std::string(name) +
                          " (columns: " + listed_for_message(listed);
    // The closest name: the same letters in another case first, else the smallest edit
    // distance within a third of the name's length (at least 1).
    const std::string wanted = detail::lower_ascii(name);
    const std::string* closest = nullptr;
    for (const auto& column : column_names) {
        if (detail::lower_ascii(column) == wanted) {
            closest = &column;
            break;
        }
    }
    if (closest == nullptr) {
        std::size_t best = std::max<std::size_t>(1, name.size() / 3) + 1;
        for (const auto& column : column_names) {
            const std::size_t distance = detail::edit_distance(wanted, detail::lower_ascii(column));
            if (distance < best) {
                best = distance;
                closest = &column;
            }
        }
    }
    if (closest != nullptr) message += "; closest: '" + *closest + "'";
    return message + ")";
}

void split_csv_line(std::string_view line, std::vector<std::string>& cells) {
    cells.clear();
    std::string current;
    current.reserve(line.size());
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back(detail::trim(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    cells.emplace_back(detail::trim(current));
}

bool CsvIO::read_time_series_csv(const std::filesystem::path& path, CsvFrame* frame,
                                 std::string& error) {
    return detail::read_time_series_csv_chunked(path, frame, error, detail::kReadChunkBytes);
}

bool CsvIO::read_time_series_csv(const std::filesystem::path& path, CsvFrame* frame,
                                 std::string& error, const CsvReadOptions& options) {
    return detail::read_time_series_csv_chunked(path, frame, error, detail::kReadChunkBytes,
                                                nullptr, options);
}

bool CsvIO::read_time_series_csv_stamped(const std::filesystem::path& path, CsvFrame* frame,
                                         std::string& error, FileStamp& stamp,
                                         const CsvReadOptions& options) {
    return detail::read_time_series_csv_chunked(path, frame, error, detail::kReadChunkBytes, &stamp,
                                                options);
}

} // namespace vantrel
