#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vantrel::detail {

/// Writes all of `size` bytes to `fd`, resuming after partial writes and interrupted calls;
/// false with errno set on failure, `written` telling how far it got.
bool write_all(int fd, const char* data, std::size_t size, std::size_t& written);

/// Reads up to `size` bytes from `fd`, stopping early only at the end of the file or on an error.
std::size_t read_up_to(int fd, char* data, std::size_t size);

/// The step at which replace_file_contents failed.
enum class ReplaceStep { OpenTemp, Write, Close, Rename };

/// Why replace_file_contents failed: the step, the system error of that step and, for a failed
/// write, how many bytes reached the temporary file.
struct ReplaceFailure {
    ReplaceStep step = ReplaceStep::OpenTemp;
    std::error_code error;
    std::size_t bytes_written = 0;
};

/// Options of replace_file_contents.
struct ReplaceOptions {
    /// When the rename fails, copy the temporary file over the target instead (no atomicity).
    bool copy_when_rename_fails = false;
    /// Leave the temporary file behind after a failed open, write or close.
    bool keep_temp_on_failure = false;
};

/// The temporary file replace_file_contents writes first: `path` with ".tmp" appended.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

/// Writes `size` bytes at `data` to a temporary file beside `path` in one write, then renames it
/// over `path`, so that readers see the old file or the whole new one. On failure says where.
std::optional<ReplaceFailure> replace_file_contents(const std::filesystem::path& path,
                                                    const char* data, std::size_t size,
                                                    const ReplaceOptions& options = {});

} // namespace vantrel::detail
