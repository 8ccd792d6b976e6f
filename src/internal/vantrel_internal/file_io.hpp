#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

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

class StagedWrites;

/// A 64-bit checksum of file contents (XXH3), fed in pieces; the same value as one call over
/// the whole contents.
class ContentChecksum {
public:
    ContentChecksum();
    ~ContentChecksum();
    ContentChecksum(const ContentChecksum&) = delete;
    ContentChecksum& operator=(const ContentChecksum&) = delete;
    void update(const char* data, std::size_t size);
    std::uint64_t value() const;

private:
    void* state_;
};

/// The checksum of `size` bytes at `data`, as ContentChecksum gives it.
std::uint64_t content_checksum(const char* data, std::size_t size);

/// The name of the journal a committing build leaves in its output directory while it moves its
/// files into place.
inline constexpr const char* kCommitJournalName = ".quarnel-commit";

/// Why the commit journal in `dir` must not be finished, or "" when `dir` holds none or one a
/// build or merge wrote: every move takes a staged file of this directory (its final name with
/// a temporary suffix, "<name>.<pid>.<n>.tmp", or a shard's, "<name>.shard-<id>") into that
/// final name, the name of a dataset file (manifest.json or a ticker's window, rows or times
/// file), each final name once. Loads, verify, builds and merges share this verdict.
std::string commit_journal_problem(const std::filesystem::path& dir);

/// Finishes the commit an interrupted build left in `dir`: when `dir` holds a commit journal
/// that commit_journal_problem accepts, moves every staged file it names that is still there
/// into place, syncs the directory and removes the journal. The caller holds the output
/// directory's lock. Empty on success (also when there is no journal); otherwise why it could
/// not, and nothing was moved when the journal was refused.
std::string finish_interrupted_commit(const std::filesystem::path& dir);

/// Temporary files ("<name>.<pid>.<n>.tmp") in `dir` written by processes that no longer run:
/// what a killed build leaves behind. File names, sorted.
std::vector<std::string> stale_temp_files(const std::filesystem::path& dir);

/// Removes the files stale_temp_files finds; the caller holds the output directory's lock.
void remove_stale_temp_files(const std::filesystem::path& dir);

/// The suffix of the files a shard build stages for its merge: ".shard-<id>".
std::string shard_suffix(const std::string& shard_id);

/// A fresh shard id: 16 lower-case hexadecimal digits, different for every shard build.
std::string new_shard_id();

/// Whether `id` has the form new_shard_id gives.
bool valid_shard_id(const std::string& id);

/// Removes the files in `dir` that shard builds staged ("<name>.shard-<id>"); the caller holds
/// the output directory's lock.
void remove_shard_files(const std::filesystem::path& dir);

/// The ContentChecksum of the whole regular file at `path`, or absent when it cannot be read;
/// with `info`, the file's status as opened.
std::optional<std::uint64_t> file_checksum(const std::filesystem::path& path,
                                           struct ::stat* info = nullptr);

/// The size and modification time of a file as it was written.
struct WrittenStamp {
    std::uint64_t size = 0;
    /// Nanoseconds since the Unix epoch.
    std::int64_t mtime_ns = 0;
};

/// Options of replace_file_contents.
struct ReplaceOptions {
    /// When the rename fails, copy the temporary file over the target instead (no atomicity).
    bool copy_when_rename_fails = false;
    /// When set, the temporary file is written but neither synced nor renamed: `staged` makes
    /// it durable and moves it into place together with the others at its commit.
    StagedWrites* staged = nullptr;
    /// When set, receives the written file's size and modification time, taken from the file
    /// once its contents are complete (the rename into place keeps both).
    WrittenStamp* stamp = nullptr;
};

/// A fresh temporary name beside `path`: "<name>.<pid>.<counter>.tmp" in the same directory,
/// different for every call in this process, so concurrent writers never share one.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

/// Appends bytes to the file being written; false once a write has failed (the producer may
/// stop, and whatever it emits afterwards is dropped).
using EmitBytes = std::function<bool(const char* data, std::size_t size)>;

/// replace_file_contents for contents made in pieces: `produce` is called once and hands each
/// piece to the emitter it is given, so a document larger than memory allows never has to be
/// held whole. The same guarantees as replace_file_contents.
std::optional<ReplaceFailure>
replace_file_contents_with(const std::filesystem::path& path,
                           const std::function<void(const EmitBytes&)>& produce,
                           const ReplaceOptions& options = {});

/// Writes `size` bytes at `data` to a temporary file of its own beside `path` in one write,
/// syncs it to disk, renames it over `path` and syncs the directory, so that readers see the old
/// file or the whole new one, also after a crash. No temporary file is left after a failure.
/// On failure says where.
std::optional<ReplaceFailure> replace_file_contents(const std::filesystem::path& path,
                                                    const char* data, std::size_t size,
                                                    const ReplaceOptions& options = {});

/// Files written by many threads and made durable together. Each is written whole to its own
/// temporary file beside its target at once; `commit` syncs them all with one sync of their file
/// system, renames each into place and syncs each directory once. A file is thus on disk before
/// its name, as with replace_file_contents, for the price of one sync instead of two per file.
/// Temporary files not committed are removed when the object is destroyed, except those recorded
/// with `keep`.
class StagedWrites {
public:
    StagedWrites() = default;
    StagedWrites(const StagedWrites&) = delete;
    StagedWrites& operator=(const StagedWrites&) = delete;
    ~StagedWrites();

    /// Records a written temporary file and its target; safe to call from several threads.
    /// A file recorded with `keep` is someone else's: it is moved at the commit but never
    /// removed when the commit fails or the object goes away.
    void add(std::filesystem::path temp, std::filesystem::path target, bool keep = false);
    /// Replaces each recorded target by `rename(target)`.
    void retarget(const std::function<std::filesystem::path(const std::filesystem::path&)>& rename);
    /// Makes every recorded file durable and moves it into place. On failure returns the target
    /// that failed and why; the files not yet moved are removed.
    ///
    /// With `journal_dir` every file must lie in that directory. Once all are durable, a journal
    /// naming each move is written there before the first rename and removed after the last, so
    /// that a process killed in between leaves a commit that finish_interrupted_commit completes:
    /// the directory then holds either none of the new files or, once finished, all of them.
    /// `proceed`, when given, is asked once the files are durable and before the journal: false
    /// ends the commit there with nothing moved (the failure's error is operation_canceled).
    /// `stop_after_renames` (tests only) ends the commit after that many renames, as a kill would.
    std::optional<std::pair<std::filesystem::path, std::error_code>>
    commit(const std::filesystem::path* journal_dir = nullptr,
           std::optional<std::size_t> stop_after_renames = std::nullopt,
           const std::function<bool()>& proceed = {});
    /// Removes every recorded temporary file now, leaving the targets as they were.
    void discard();

private:
    std::mutex mutex_;
    struct Staged {
        std::filesystem::path temp;
        std::filesystem::path target;
        bool keep = false;
    };
    std::vector<Staged> files_;
};

/// Why open_regular_file failed.
enum class OpenFailure {
    /// open or fstat failed; errno says why.
    System,
    /// The path names a FIFO, a directory, a device or a socket (links followed).
    NotRegular,
};

/// Opens `path` read-only if it is a regular file (links followed) and returns the descriptor;
/// -1 with `failure` set otherwise. The file is opened without blocking and checked with fstat
/// on the descriptor itself, so a FIFO never hangs the caller and nothing swaps the file
/// between the check and the read. When `stat_out` is given it receives the file's status.
int open_regular_file(const std::filesystem::path& path, OpenFailure& failure,
                      struct ::stat* stat_out = nullptr);

/// Modification time of a file status in nanoseconds since the Unix epoch.
std::int64_t modification_time_ns(const struct ::stat& info);

/// An exclusive advisory lock (flock) on one file, created when missing, held until the object
/// is destroyed. Several processes, or several objects in one process, that lock the same path
/// exclude each other.
class FileLock {
public:
    /// Takes the lock on `path` without waiting. On failure the object holds nothing,
    /// `busy()` says whether another holder has it, and `error()` is the system error.
    explicit FileLock(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    /// Whether the lock is held.
    bool held() const { return fd_ >= 0; }
    /// Whether the lock could not be taken because someone else holds it.
    bool busy() const { return busy_; }
    /// The system error of a failed attempt.
    const std::error_code& error() const { return error_; }
    /// Gives the lock up early; the destructor then does nothing.
    void release();

private:
    int fd_ = -1;
    bool busy_ = false;
    std::error_code error_;
};

} // namespace vantrel::detail
