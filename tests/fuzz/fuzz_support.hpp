#pragma once

// Shared by the fuzz targets: a scratch directory per process for the readers that take a path,
// the file writes into it, and the check that stops a run when an invariant breaks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vantrel_fuzz {

/// Stops the run with `what` on stderr: libFuzzer reports the input that got here as a crash.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

#define VANTREL_FUZZ_CHECK(condition)                                                             \
    do {                                                                                           \
        if (!(condition)) ::vantrel_fuzz::fail(#condition);                                       \
    } while (0)

/// A directory of this process's own, inside $VANTREL_FUZZ_TMPDIR when set (run.sh points it at a
/// directory it removes afterwards, crashes included), else in memory when /dev/shm is there (the
/// targets write a file per input, and a write path that syncs to disk would cost a disk flush
/// per input), else in $TMPDIR or /tmp. Removed when the process exits normally.
class ScratchDir {
public:
    ScratchDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const char* chosen = std::getenv("VANTREL_FUZZ_TMPDIR");
        fs::path base = chosen != nullptr && *chosen != '\0' ? chosen : "/dev/shm";
        if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
        std::string pattern = (base / "vantrel-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a scratch directory");
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// The process's scratch directory, made on first use.
inline const ScratchDir& scratch() {
    static const ScratchDir dir;
    return dir;
}

/// Replaces the file at `path` with exactly `size` bytes at `data`.
inline void write_file(const std::filesystem::path& path, const std::uint8_t* data,
                       std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open a scratch file for writing");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("cannot write a scratch file");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    write_file(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

/// The bytes of the file at `path` (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

/// Whether two doubles have the same bits (NaN payloads and signs included).
inline bool same_bits(double a, double b) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

/// Whether two doubles are the same value bit for bit, any NaN matching any NaN.
inline bool same_double(double a, double b) {
    return (a != a && b != b) || same_bits(a, b);
}

} // namespace vantrel_fuzz
