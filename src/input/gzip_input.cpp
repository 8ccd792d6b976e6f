#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <libdeflate.h>
#include <sys/resource.h>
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

    // The compressed bytes in memory not yet handed to zlib.
    std::string_view remaining;

    // Reads the next compressed bytes into the (drained) input buffer; from memory, hands zlib
    // the next piece of at most kMostPerCall bytes.
    void fill_input() {
        if (from_memory) {
            const std::size_t piece = std::min(remaining.size(), kMostPerCall);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(remaining.data()));
            stream.avail_in = static_cast<uInt>(piece);
            remaining.remove_prefix(piece);
            input_ended = remaining.empty();
            return;
        }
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
    s.remaining = compressed;
    s.fill_input();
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

namespace {

enum class Inflated { Whole, Short, Damaged };

/// Inflates every member of `compressed` into `out` of `capacity` bytes with libdeflate, setting
/// `size` to the bytes inflated: Short when `capacity` is too small for them.
Inflated inflate_members(libdeflate_decompressor* d, std::string_view compressed, char* out,
                         std::size_t capacity, std::size_t& size) {
    size = 0;
    std::size_t used = 0;
    while (used < compressed.size()) {
        std::size_t in_bytes = 0;
        std::size_t out_bytes = 0;
        const libdeflate_result result =
            libdeflate_gzip_decompress_ex(d, compressed.data() + used, compressed.size() - used,
                                          out + size, capacity - size, &in_bytes, &out_bytes);
        if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return Inflated::Short;
        if (result != LIBDEFLATE_SUCCESS) return Inflated::Damaged;
        used += in_bytes;
        size += out_bytes;
    }
    return Inflated::Whole;
}

/// The bytes `compressed` inflates to, counted by streaming it through a small buffer; false
/// with `reason` when it is damaged or inflates to more than `most_bytes`.
bool count_inflated(std::string_view compressed, std::size_t most_bytes, std::size_t& count,
                    std::string& reason) {
    constexpr std::size_t kSink = std::size_t{1} << 20;
    const auto sink = std::make_unique_for_overwrite<char[]>(kSink);
    GzipInflater inflater(compressed);
    count = 0;
    for (;;) {
        const std::size_t got = inflater.read(sink.get(), kSink);
        count += got;
        if (count > most_bytes) {
            reason = too_large_reason("it", most_bytes);
            return false;
        }
        if (got < kSink) break;
    }
    if (!inflater.failure().empty()) {
        reason = inflater.failure();
        return false;
    }
    return true;
}

} // namespace

bool inflate_gzip(std::string_view compressed, std::size_t size_hint, std::size_t most_bytes,
                  std::unique_ptr<char[]>& out, std::size_t& size, std::string& reason) {
    thread_local Decompressor decompressor;
    if (decompressor.d == nullptr) {
        reason = "cannot start the decompressor";
        return false;
    }
    size = 0;
    // One pass into a buffer of the trailer's size, which is right for a file of one member
    // under 4 GiB: the common case costs one inflation and no more memory than its bytes.
    if (size_hint > 0 && size_hint <= most_bytes) {
        out = std::make_unique_for_overwrite<char[]>(size_hint);
        const Inflated result = inflate_members(decompressor.d, compressed, out.get(), size_hint,
                                                size);
        if (result == Inflated::Whole) return true;
        if (result == Inflated::Damaged) {
            reason = stream_failure(compressed);
            return false;
        }
        out.reset();
    }
    // The trailer's size is short (concatenated members, 4 GiB or more: it counts modulo 2^32
    // and only the last member) or beyond the bound: the inflated bytes are counted first, with
    // a small buffer, and then inflated once into a buffer of exactly that size. The buffer
    // never grows, so memory stays at the inflated size, and a file past the bound is refused
    // before it takes any.
    std::size_t exact = 0;
    if (!count_inflated(compressed, most_bytes, exact, reason)) return false;
    out = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(exact, 1));
    if (inflate_members(decompressor.d, compressed, out.get(), exact, size) != Inflated::Whole) {
        reason = stream_failure(compressed);
        return false;
    }
    return true;
}

std::string too_large_reason(std::string_view what, std::size_t most_bytes) {
    return std::string(what) + " inflates to more than the memory available (" +
           std::to_string(most_bytes >> 20) + " MiB)";
}

std::size_t available_memory_bytes() {
    std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // What the system can still give without swapping: MemAvailable, else the free pages.
    bool from_meminfo = false;
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, meminfo) != nullptr) {
            unsigned long long kib = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                most = std::min<std::uint64_t>(most, std::uint64_t{kib} << 10);
                from_meminfo = true;
                break;
            }
        }
        std::fclose(meminfo);
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!from_meminfo) {
        const long pages = ::sysconf(_SC_AVPHYS_PAGES);
        if (pages > 0 && page > 0)
            most = std::min<std::uint64_t>(most, static_cast<std::uint64_t>(pages) *
                                                     static_cast<std::uint64_t>(page));
    }
    // The process's own limits on its address space and data: what is left under each.
    unsigned long long vm_pages = 0;
    unsigned long long data_pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long long resident = 0, shared = 0, text = 0, lib = 0;
        if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &vm_pages, &resident, &shared,
                        &text, &lib, &data_pages) != 6) {
            vm_pages = data_pages = 0;
        }
        std::fclose(statm);
    }
    const auto room_under = [&](int resource, unsigned long long used_pages) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
        const std::uint64_t page_bytes = static_cast<std::uint64_t>(page > 0 ? page : 4096);
        const std::uint64_t used = static_cast<std::uint64_t>(used_pages) * page_bytes;
        const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
        most = std::min(most, cap > used ? cap - used : 0);
    };
    room_under(RLIMIT_AS, vm_pages);
    room_under(RLIMIT_DATA, data_pages);
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(most, std::numeric_limits<std::size_t>::max()));
}

std::string decompress_message(const std::filesystem::path& path, const std::string& reason) {
    return "Failed to decompress " + path.string() + ": " + reason;
}

} // namespace vantrel::detail
