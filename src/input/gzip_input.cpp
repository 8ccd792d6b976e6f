#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include "vantrel_internal/input_detail.hpp"

namespace vantrel::detail {

namespace {

// zlib counts its buffers in unsigned int: larger buffers go through in pieces of this size.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

// The largest ratio of inflated to deflated bytes a deflate stream reaches (a run of one byte).
constexpr std::uint64_t kMostRatio = 1032;

} // namespace

bool starts_gzip(int fd) {
    unsigned char magic[2] = {0, 0};
    ssize_t n = 0;
    do {
        n = ::pread(fd, magic, sizeof magic, 0);
    } while (n < 0 && errno == EINTR);
    return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

std::size_t gzip_size_hint(int fd, std::size_t file_size) {
    if (file_size < 18) return 0; // the header and trailer of one empty member take 18 bytes
    unsigned char trailer[4] = {0, 0, 0, 0};
    ssize_t n = 0;
    do {
        n = ::pread(fd, trailer, sizeof trailer, static_cast<off_t>(file_size - 4));
    } while (n < 0 && errno == EINTR);
    if (n != 4) return 0;
    const std::uint64_t size = std::uint64_t{trailer[0]} | std::uint64_t{trailer[1]} << 8 |
                               std::uint64_t{trailer[2]} << 16 | std::uint64_t{trailer[3]} << 24;
    // A damaged trailer must not reserve more than the compressed bytes could ever give.
    const std::uint64_t most = static_cast<std::uint64_t>(file_size) * kMostRatio;
    return static_cast<std::size_t>(std::min(size, most));
}

struct GzipInflater::State {
    z_stream stream{};
    // The compressed bytes come from memory (no descriptor) or from `fd`.
    bool from_memory = false;
    bool initialised = false;
    int fd = -1;
    std::unique_ptr<unsigned char[]> input;
    std::size_t input_capacity = 0;
    // The file has no more compressed bytes to give.
    bool input_ended = false;
    // The last member's trailer has been read and nothing has started another since.
    bool between_members = false;
    bool finished = false;
    std::string failure;

    // Reads the next compressed bytes into the (drained) input buffer.
    void fill_input() {
        std::size_t got = 0;
        while (got < input_capacity) {
            const ssize_t n = ::read(fd, input.get() + got, input_capacity - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = std::string("read failed: ") + std::strerror(errno);
                break;
            }
            if (n == 0) {
                input_ended = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        stream.next_in = input.get();
        stream.avail_in = static_cast<uInt>(got);
    }
};

GzipInflater::GzipInflater(int fd, std::size_t input_bytes) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.fd = fd;
    s.input_capacity = std::clamp<std::size_t>(input_bytes, 1, kMostPerCall);
    s.input = std::make_unique_for_overwrite<unsigned char[]>(s.input_capacity);
    // 16 + the largest window: gzip members only, with their header and trailer checked.
    if (inflateInit2(&s.stream, 16 + MAX_WBITS) != Z_OK) {
        s.failure = "cannot start the decompressor";
        return;
    }
    s.initialised = true;
}

GzipInflater::GzipInflater(std::string_view compressed) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.from_memory = true;
    s.input_ended = true;
    s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    s.stream.avail_in = static_cast<uInt>(std::min(compressed.size(), kMostPerCall));
    if (compressed.size() > kMostPerCall) {
        s.failure = "compressed data too large to inflate from memory";
        return;
    }
    if (inflateInit2(&s.stream, 16 + MAX_WBITS) != Z_OK) {
        s.failure = "cannot start the decompressor";
        return;
    }
    s.initialised = true;
}

GzipInflater::~GzipInflater() {
    if (state_->initialised) inflateEnd(&state_->stream);
}

std::size_t GzipInflater::read(char* data, std::size_t size) {
    State& s = *state_;
    z_stream& z = s.stream;
    std::size_t produced = 0;
    while (produced < size && !s.finished && s.failure.empty()) {
        if (z.avail_in == 0 && !s.input_ended) {
            s.fill_input();
            continue;
        }
        if (s.between_members) {
            if (z.avail_in == 0) {
                s.finished = true; // every member ended and the file with them
                break;
            }
            // Concatenated members form one stream; anything else after a member is damage.
            if (z.next_in[0] != 0x1f) {
                s.failure = "bytes after the end of the compressed data";
                break;
            }
            inflateReset(&z);
            s.between_members = false;
        }
        const std::size_t room = std::min(size - produced, kMostPerCall);
        z.next_out = reinterpret_cast<unsigned char*>(data + produced);
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        produced += room - z.avail_out;
        if (rc == Z_STREAM_END) {
            s.between_members = true;
        } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
            // Stopped with room left for output: it needs more input, and at the end of the file
            // there is none, so the member is cut short.
            if (z.avail_out > 0 && z.avail_in == 0 && s.input_ended)
                s.failure = "unexpected end of the compressed data";
        } else if (rc != Z_OK) {
            s.failure = z.msg != nullptr ? z.msg
                        : rc == Z_MEM_ERROR ? "out of memory"
                                            : "invalid compressed data (zlib error " +
                                                  std::to_string(rc) + ")";
        }
    }
    return produced;
}

const std::string& GzipInflater::failure() const { return state_->failure; }

namespace {

/// One libdeflate decompressor per thread, kept between files: its tables are reused.
struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
};

/// Why zlib, inflating the same bytes as a stream, stops: the reason reported for a gzip file
/// that libdeflate refuses, so that every read of one damaged file words it alike.
std::string stream_failure(std::string_view compressed) {
    GzipInflater inflater(compressed);
    char sink[1 << 14];
    while (inflater.read(sink, sizeof sink) == sizeof sink) {
    }
    return inflater.failure().empty() ? "invalid compressed data" : inflater.failure();
}

} // namespace

bool inflate_gzip(std::string_view compressed, std::unique_ptr<char[]>& out,
                  std::size_t& capacity, std::size_t& size, std::string& reason) {
    thread_local Decompressor decompressor;
    if (decompressor.d == nullptr) {
        reason = "cannot start the decompressor";
        return false;
    }
    size = 0;
    std::size_t used = 0;
    while (used < compressed.size()) {
        std::size_t in_bytes = 0;
        std::size_t out_bytes = 0;
        const libdeflate_result result = libdeflate_gzip_decompress_ex(
            decompressor.d, compressed.data() + used, compressed.size() - used, out.get() + size,
            capacity - size, &in_bytes, &out_bytes);
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
            // The size guess was short: double the buffer and inflate the member again.
            const std::size_t bigger = std::max<std::size_t>(capacity * 2, 4096);
            auto grown = std::make_unique_for_overwrite<char[]>(bigger);
            std::memcpy(grown.get(), out.get(), size);
            out = std::move(grown);
            capacity = bigger;
            continue;
        }
        if (result != LIBDEFLATE_SUCCESS) {
            reason = stream_failure(compressed);
            return false;
        }
        used += in_bytes;
        size += out_bytes;
    }
    return true;
}

std::string decompress_message(const std::filesystem::path& path, const std::string& reason) {
    return "Failed to decompress " + path.string() + ": " + reason;
}

} // namespace vantrel::detail
