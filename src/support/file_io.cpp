#include "vantrel_internal/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    static std::atomic<std::uint64_t> counter{0};
    fs::path temp = path;
    temp += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    return temp;
}

namespace {

// Makes a rename inside `directory` durable. Some file systems cannot sync a directory; the file
// itself is already in place then, so a failure here is not reported.
void sync_directory(const fs::path& directory) {
    const fs::path dir = directory.empty() ? fs::path(".") : directory;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::optional<ReplaceFailure> replace_file_contents(const fs::path& path, const char* data,
                                                    std::size_t size,
                                                    const ReplaceOptions& options) {
    const fs::path temp = temp_path_for(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return ReplaceFailure{ReplaceStep::OpenTemp, last_error(), 0};
    }
    const auto discard = [&](ReplaceFailure failure) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return failure;
    };
    std::size_t written = 0;
    if (!write_all(fd, data, size, written)) {
        const ReplaceFailure failure{ReplaceStep::Write, last_error(), written};
        ::close(fd);
        return discard(failure);
    }
    if (options.staged != nullptr) {
        if (::close(fd) != 0) {
            return discard(ReplaceFailure{ReplaceStep::Close, last_error(), written});
        }
        options.staged->add(temp, path);
        return std::nullopt;
    }
    // The data reaches the disk before the name does, so a crash never leaves a renamed file
    // with missing contents. Delayed write errors surface here or when the descriptor is closed.
    if (::fsync(fd) != 0) {
        const ReplaceFailure failure{ReplaceStep::Close, last_error(), written};
        ::close(fd);
        return discard(failure);
    }
    if (::close(fd) != 0) {
        return discard(ReplaceFailure{ReplaceStep::Close, last_error(), written});
    }

    std::error_code ec;
    fs::rename(temp, path, ec);
    if (!ec) {
        sync_directory(path.parent_path());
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
    sync_directory(path.parent_path());
    return std::nullopt;
}

StagedWrites::~StagedWrites() {
    std::error_code ignored;
    for (const auto& file : files_) {
        fs::remove(file.first, ignored);
    }
}

void StagedWrites::add(fs::path temp, fs::path target) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.emplace_back(std::move(temp), std::move(target));
}

std::optional<std::pair<fs::path, std::error_code>> StagedWrites::commit() {
    std::vector<std::pair<fs::path, fs::path>> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files.swap(files_);
    }
    const auto remove_from = [&files](std::size_t first) {
        std::error_code ignored;
        for (std::size_t i = first; i < files.size(); ++i) {
            fs::remove(files[i].first, ignored);
        }
    };
    // One sync of the file system flushes every temporary file; where that is not possible (or
    // it reports an error), each file is synced on its own and its error is the one reported.
    std::vector<fs::path> directories;
    for (const auto& file : files) {
        fs::path dir = file.second.parent_path();
        if (dir.empty()) {
            dir = ".";
        }
        if (std::find(directories.begin(), directories.end(), dir) == directories.end()) {
            directories.push_back(std::move(dir));
        }
    }
    bool synced = !directories.empty();
    for (const fs::path& dir : directories) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        synced = synced && fd >= 0 && ::syncfs(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (!synced) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const int fd = ::open(files[i].first.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) {
                const std::error_code error = last_error();
                if (fd >= 0) {
                    ::close(fd);
                }
                remove_from(0);
                return std::make_pair(files[i].second, error);
            }
            ::close(fd);
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::error_code ec;
        fs::rename(files[i].first, files[i].second, ec);
        if (ec) {
            remove_from(i);
            return std::make_pair(files[i].second, ec);
        }
    }
    for (const fs::path& dir : directories) {
        sync_directory(dir);
    }
    return std::nullopt;
}

int open_regular_file(const fs::path& path, OpenFailure& failure, struct ::stat* stat_out) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failure = OpenFailure::System;
        return -1;
    }
    struct ::stat info {};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        errno = code;
        failure = OpenFailure::System;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        failure = OpenFailure::NotRegular;
        return -1;
    }
    // Reads of a regular file never wait anyway; the flag is cleared so the descriptor behaves
    // like any other.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (stat_out != nullptr) {
        *stat_out = info;
    }
    return fd;
}

std::int64_t modification_time_ns(const struct ::stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(info.st_mtim.tv_nsec);
}

FileLock::FileLock(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error_ = last_error();
        return;
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        error_ = last_error();
        busy_ = errno == EWOULDBLOCK;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), busy_(other.busy_), error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        busy_ = other.busy_;
        error_ = other.error_;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0) {
        // Closing the only descriptor of the open file description drops the lock.
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace vantrel::detail
