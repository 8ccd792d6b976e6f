#include "vantrel_internal/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vantrel::detail {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

} // namespace

bool write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t read_up_to(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

fs::path temp_path_for(const fs::path& path) {
    fs::path temp = path;
    temp += ".tmp";
    return temp;
}

std::optional<ReplaceFailure> replace_file_contents(const fs::path& path, const char* data,
                                                    std::size_t size,
                                                    const ReplaceOptions& options) {
    const fs::path temp = temp_path_for(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return ReplaceFailure{ReplaceStep::OpenTemp, last_error(), 0};
    }
    const auto discard = [&](ReplaceFailure failure) {
        if (!options.keep_temp_on_failure) {
            std::error_code ignored;
            fs::remove(temp, ignored);
        }
        return failure;
    };
    std::size_t written = 0;
    if (!write_all(fd, data, size, written)) {
        const ReplaceFailure failure{ReplaceStep::Write, last_error(), written};
        ::close(fd);
        return discard(failure);
    }
    // Delayed write errors surface when the descriptor is closed.
    if (::close(fd) != 0) {
        return discard(ReplaceFailure{ReplaceStep::Close, last_error(), written});
    }

    std::error_code ec;
    fs::rename(temp, path, ec);
    if (!ec) {
        return std::nullopt;
    }
    if (options.copy_when_rename_fails) {
        fs::copy_file(temp, path, fs::copy_options::overwrite_existing, ec);
    }
    std::error_code ignored;
    fs::remove(temp, ignored);
    if (ec) {
        return ReplaceFailure{ReplaceStep::Rename, ec, written};
    }
    return std::nullopt;
}

} // namespace vantrel::detail
