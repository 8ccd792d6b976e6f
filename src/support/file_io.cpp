/*
 * Writes files so that a reader finds either the old contents or all of the new ones.
 * replace_file_contents_with streams bytes through an emit callback into a temporary name beside
 * the target, then syncs, closes and renames it, or leaves it with a StagedWrites set.
 * StagedWrites::commit syncs a whole set, records the planned renames in a JSON commit journal,
 * and then renames each file in order. finish_interrupted_commit replays a journal that a killed
 * commit left behind, once read_commit_journal has checked that every move puts a staged temporary
 * or shard file onto a dataset file name. Shard ids, cleanup of shard and stale temporary files,
 * XXH3 checksums and an exclusive flock-based FileLock complete the file.
 */
#include "vantrel_internal/file_io.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <string_view>
#include <csignal>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

// The checksum library is used from its header alone, inlined here.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "vantrel/config.hpp"

namespace vantrel::detail {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run before any other call that could change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

} // namespace

// Loops because write may accept fewer bytes than asked, and retries on EINTR. `written` holds the
// bytes that reached the file even on failure, so callers can report how far they got.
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
        // A write that accepts nothing would loop forever; it becomes a failure with EIO, so errno
        // still holds a code that last_error can report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Streaming XXH3-64: the digest of several updates equals content_checksum over their concatenated
// bytes. A null state from the library means allocation failed.
ContentChecksum::ContentChecksum() : state_(XXH3_createState()) {
    if (state_ == nullptr) {
        throw std::bad_alloc();
    }
    XXH3_64bits_reset(static_cast<XXH3_state_t*>(state_));
}

ContentChecksum::~ContentChecksum() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void ContentChecksum::update(const char* data, std::size_t size) {
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

// The digest leaves the state untouched, so more updates may follow a call to value.
std::uint64_t ContentChecksum::value() const {
    return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state_));
}

std::uint64_t content_checksum(const char* data, std::size_t size) {
    return XXH3_64bits(data, size);
}

// Stops at `size` bytes, at end of file or at an error, and returns the count; a short count does
// not say which of the last two it was. Example: asking for 24 bytes of a 10-byte file returns 10.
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

// Example: the second call in process 4321 for "a_rows.npy" gives "a_rows.npy.4321.1.tmp". The
// atomic counter keeps threads of one process apart and the pid keeps processes apart;
// temp_file_pid parses this shape back.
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
    // An empty parent path means the current directory.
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
    return replace_file_contents_with(
        path, [&](const EmitBytes& emit) { emit(data, size); }, options);
}

// Calls `produce` once. After the first failed write, emit writes nothing more and returns false,
// and the failure reports the total bytes written. If `produce` throws, the temporary is removed
// and the exception propagates. With `staged`, the file is closed unsynced and left under its
// temporary name; the caller must commit or discard the set.
std::optional<ReplaceFailure>
replace_file_contents_with(const fs::path& path,
                           const std::function<void(const EmitBytes&)>& produce,
                           const ReplaceOptions& options) {
    const fs::path temp = temp_path_for(path);
    // O_TRUNC makes a leftover file of the same name start empty instead of keeping old bytes past
    // the new end.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return ReplaceFailure{ReplaceStep::OpenTemp, last_error(), 0};
    }
    // Removes the temporary and returns the failure unchanged, so each failure path after the
    // close needs one line.
    const auto discard = [&](ReplaceFailure failure) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return failure;
    };
    std::size_t written = 0;
    std::optional<std::error_code> write_error;
    // Writes each piece at once, so nothing is buffered. Once a write has failed, later calls
    // return false without touching the descriptor.
    const auto emit = [&](const char* data, std::size_t size) {
        if (write_error) {
            return false;
        }
        std::size_t piece = 0;
        const bool ok = write_all(fd, data, size, piece);
        written += piece;
        if (!ok) {
            write_error = last_error();
        }
        return ok;
    };
    try {
        produce(emit);
    } catch (...) {
        // Nothing half-written stays behind when making the contents fails.
        ::close(fd);
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    if (write_error) {
        const ReplaceFailure failure{ReplaceStep::Write, *write_error, written};
        ::close(fd);
        return discard(failure);
    }
    // Taken from the descriptor after every write, so the size and mtime describe the bytes just
    // written.
    if (options.stamp != nullptr) {
        struct ::stat info {};
        if (::fstat(fd, &info) != 0) {
            const ReplaceFailure failure{ReplaceStep::Write, last_error(), written};
            ::close(fd);
            return discard(failure);
        }
        options.stamp->size = static_cast<std::uint64_t>(info.st_size);
        options.stamp->mtime_ns = modification_time_ns(info);
    }
    // No fsync here: commit syncs the whole set in one pass. A close error is still checked, since
    // delayed write errors can surface there.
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
    // Within one file system the rename swaps the name in one step, so readers see the old file or
    // the new one.
    fs::rename(temp, path, ec);
    if (!ec) {
        sync_directory(path.parent_path());
        return std::nullopt;
    }
    // The copy overwrites `path` in place instead of swapping names. A successful copy clears
    // `ec`; without this option `ec` keeps the rename error.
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

// commit and discard empty the list, so after either one this removes nothing; files added with
// `keep` are never removed.
StagedWrites::~StagedWrites() {
    std::error_code ignored;
    for (const Staged& file : files_) {
        if (!file.keep) {
            fs::remove(file.temp, ignored);
        }
    }
}

void StagedWrites::add(fs::path temp, fs::path target, bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.push_back(Staged{std::move(temp), std::move(target), keep});
}

// Changes where each staged file will land without touching the temporaries.
void StagedWrites::retarget(const std::function<fs::path(const fs::path&)>& rename) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Staged& file : files_) {
        file.target = rename(file.target);
    }
}

// The list is swapped out under the lock and the files are removed outside it; an add made
// meanwhile goes into the fresh list.
void StagedWrites::discard() {
    std::vector<Staged> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files.swap(files_);
    }
    std::error_code ignored;
    for (const Staged& file : files) {
        if (!file.keep) {
            fs::remove(file.temp, ignored);
        }
    }
}

// Returns nothing on success, else the path at fault and its error. A `stop_after_renames` value
// below the count returns success after that many renames, leaving the journal and the remaining
// temporaries in place. A value at or above the count returns after all renames, with the journal
// kept.
std::optional<std::pair<fs::path, std::error_code>>
StagedWrites::commit(const fs::path* journal_dir, std::optional<std::size_t> stop_after_renames,
                     const std::function<bool()>& proceed) {
    std::vector<Staged> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files.swap(files_);
    }
    const auto remove_from = [&files](std::size_t first) {
        std::error_code ignored;
        for (std::size_t i = first; i < files.size(); ++i) {
            if (!files[i].keep) {
                fs::remove(files[i].temp, ignored);
            }
        }
    };
    // One sync of the file system flushes every temporary file; where that is not possible (or
    // it reports an error), each file is synced on its own and its error is the one reported.
    std::vector<fs::path> directories;
    // Distinct target directories, each synced once; a bare file name counts as ".".
    for (const Staged& file : files) {
        fs::path dir = file.target.parent_path();
        if (dir.empty()) {
            dir = ".";
        }
        if (std::find(directories.begin(), directories.end(), dir) == directories.end()) {
            directories.push_back(std::move(dir));
        }
    }
    // False when there are no files, which sends the empty set into the per-file loop, where
    // nothing happens. After one failure, the remaining directories are still opened and closed,
    // but not synced.
    bool synced = !directories.empty();
    for (const fs::path& dir : directories) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        synced = synced && fd >= 0 && ::syncfs(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (!synced) {
        // At the first file that fails to open or sync, every temporary not kept is removed and
        // that file's target is reported.
        for (std::size_t i = 0; i < files.size(); ++i) {
            const int fd = ::open(files[i].temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) {
                const std::error_code error = last_error();
                if (fd >= 0) {
                    ::close(fd);
                }
                remove_from(0);
                return std::make_pair(files[i].target, error);
            }
            ::close(fd);
        }
    }
    // The last moment at which the commit can still be called off with nothing moved.
    if (proceed && !proceed()) {
        remove_from(0);
        return std::make_pair(files.empty() ? fs::path() : files.front().target,
                              std::make_error_code(std::errc::operation_canceled));
    }
    // From the journal on, the commit is decided: a kill before its removal is completed by
    // finish_interrupted_commit instead of rolled back.
    fs::path journal;
    // The journal holds bare file names only, so replay with finish_interrupted_commit assumes
    // temporaries and targets lie in `journal_dir`.
    if (journal_dir != nullptr && !files.empty()) {
        // A directory in a target's place would stop the moves half way: refused before any.
        for (const Staged& file : files) {
            std::error_code ec;
            // An error from the check counts as not a directory, so a target that does not exist
            // yet passes.
            if (fs::is_directory(file.target, ec)) {
                remove_from(0);
                return std::make_pair(file.target, std::make_error_code(std::errc::is_a_directory));
            }
        }
        nlohmann::json moves = nlohmann::json::array();
        for (const Staged& file : files) {
            // Each move is a two-element array, for example ["a_rows.npy.4321.0.tmp",
            // "a_rows.npy"].
            moves.push_back({file.temp.filename().string(), file.target.filename().string()});
        }
        const std::string text = nlohmann::json{{"renames", std::move(moves)}}.dump();
        journal = *journal_dir / kCommitJournalName;
        // The journal itself goes through the synced rename path, so it is on disk before the
        // first move.
        if (const auto failure = replace_file_contents(journal, text.data(), text.size())) {
            remove_from(0);
            return std::make_pair(journal, failure->error);
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (stop_after_renames && i == *stop_after_renames) {
            return std::nullopt;
        }
        std::error_code ec;
        fs::rename(files[i].temp, files[i].target, ec);
        // Without a journal, temporaries from this one onward are removed, while earlier moves
        // stay done.
        if (ec) {
            // With a journal the renames still to do stay for the next build to finish.
            if (journal.empty()) {
                remove_from(i);
            }
            return std::make_pair(files[i].target, ec);
        }
    }
    // The renames reach the disk before the journal that would replay them is removed.
    for (const fs::path& dir : directories) {
        sync_directory(dir);
    }
    if (stop_after_renames && *stop_after_renames >= files.size()) {
        return std::nullopt;
    }
    if (!journal.empty()) {
        std::error_code ignored;
        fs::remove(journal, ignored);
        sync_directory(journal.parent_path());
    }
    return std::nullopt;
}

namespace {

// A file name of the directory itself, nothing that could point elsewhere.
bool plain_file_name(const std::string& name) {
    // Rejects separators, NUL and the dot names, so `dir / name` always names an entry of `dir`
    // itself.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The process id of a temporary file name "<name>.<pid>.<counter>.tmp", or 0.
pid_t temp_file_pid(const std::string& name) {
    // Example: "a_rows.npy.4321.7.tmp" gives stem "a_rows.npy.4321.7", counter "7" and pid "4321",
    // so 4321. At most 18 digits keeps stoll from overflowing. A pid of zero or one above pid_t's
    // range yields 0.
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
        return 0;
    }
    const std::string_view stem(name.data(), name.size() - suffix.size());
    const std::size_t counter_dot = stem.rfind('.');
    if (counter_dot == std::string_view::npos || counter_dot == 0) {
        return 0;
    }
    const std::size_t pid_dot = stem.rfind('.', counter_dot - 1);
    if (pid_dot == std::string_view::npos) {
        return 0;
    }
    const std::string_view counter = stem.substr(counter_dot + 1);
    const std::string_view pid = stem.substr(pid_dot + 1, counter_dot - pid_dot - 1);
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 18 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(counter) || !digits(pid)) {
        return 0;
    }
    const long long value = std::stoll(std::string(pid));
    return value > 0 && value <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(value) : 0;
}

} // namespace

namespace {

// A shard file is a dataset file name followed by ".shard-" and 16 lowercase hex digits.
constexpr std::string_view kShardSuffixStart = ".shard-";
constexpr std::size_t kShardIdLength = 16;

// Whether `name` is the final name of a file of a dataset: manifest.json, or a ticker's window,
// rows or times file.
bool dataset_file_name(std::string_view name) {
    if (name == manifest_file_name) {
        return true;
    }
    for (const std::string_view ending : {"_windows.parquet", "_rows.npy", "_times.npy"}) {
        // The ending must follow at least one character, so "_rows.npy" alone is not a dataset
        // file.
        if (name.size() > ending.size() && name.ends_with(ending)) {
            return true;
        }
    }
    return false;
}

// The moves a commit journal names, or why it is not a journal any build or merge writes.
struct JournalMoves {
    // `present` is true once a journal file exists, even if unreadable; a non-empty `problem`
    // means it must not be replayed.
    bool present = false;
    std::vector<std::pair<std::string, std::string>> moves;
    std::string problem;
};

JournalMoves read_commit_journal(const fs::path& dir) {
    JournalMoves read;
    const fs::path journal = dir / kCommitJournalName;
    const auto refuse = [&read, &journal](const std::string& why) {
        read.problem = "Refusing the commit journal " + journal.string() + ": " + why +
                       "; check the directory and remove the journal";
        return read;
    };
    OpenFailure why{};
    const int fd = open_regular_file(journal, why);
    if (fd < 0) {
        // A missing journal is the usual case: nothing to finish and no problem.
        if (why == OpenFailure::System && errno == ENOENT) {
            return read;
        }
        read.present = true;
        read.problem = "Cannot read the commit journal " + journal.string() + ": " +
                       (why == OpenFailure::NotRegular ? std::string("not a regular file")
                                                       : last_error().message());
        return read;
    }
    read.present = true;
    // At most 1 MiB is read; a longer journal is cut off, fails to parse and is refused.
    std::string text(std::size_t{1} << 20, '\0');
    text.resize(read_up_to(fd, text.data(), text.size()));
    ::close(fd);
    // A journal is written whole to a temporary file and renamed: one that does not parse was
    // never written by a build.
    try {
        const nlohmann::json parsed = nlohmann::json::parse(text);
        for (const auto& move : parsed.at("renames")) {
            if (move.size() != 2) {
                return refuse("a move names other than two files");
            }
            read.moves.emplace_back(move.at(0).get<std::string>(), move.at(1).get<std::string>());
        }
    } catch (const nlohmann::json::exception&) {
        // Callers test `problem` before `moves`, so a refused journal never drives a rename.
        read.moves.clear();
        return refuse("it is not a journal a build writes");
    }
    for (const auto& [temp, target] : read.moves) {
        if (!plain_file_name(temp) || !plain_file_name(target)) {
            read.problem = "Commit journal names a file outside its directory: " + journal.string();
            return read;
        }
    }
    std::vector<std::string> targets;
    pid_t writer = 0;
    for (const auto& [temp, target] : read.moves) {
        const std::string move = temp + " to " + target;
        // The staged file is the target's name with a suffix of a build (its process's) or of a
        // shard build; nothing else, and no dataset file, is ever moved.
        const bool own_name = dataset_file_name(target) && temp.size() > target.size() &&
                              temp.starts_with(target);
        const std::string suffix = own_name ? temp.substr(target.size()) : std::string();
        // ".<pid>.<n>.tmp": the temporary name a process gives the target.
        const pid_t pid = own_name && std::count(suffix.begin(), suffix.end(), '.') == 3
                              ? temp_file_pid(temp)
                              : 0;
        const bool temporary = pid != 0;
        const bool shard = own_name && suffix.starts_with(kShardSuffixStart) &&
                           valid_shard_id(suffix.substr(kShardSuffixStart.size()));
        if (!temporary && !shard) {
            return refuse("it moves " + move + ", which is not a staged file into its place");
        }
        // Every temporary must come from one process; shard files are not tied to a pid.
        if (temporary && writer != 0 && pid != writer) {
            return refuse("its staged files come from more than one process");
        }
        if (temporary) {
            writer = pid;
        }
        if (std::find(targets.begin(), targets.end(), target) != targets.end()) {
            return refuse("it moves two files to " + target);
        }
        targets.push_back(target);
        struct ::stat info {};
        // A temporary that is gone passes, since it was already moved; a symlink or directory in
        // its place is refused.
        if (::lstat((dir / temp).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            return refuse("it moves " + move + ", which is not a regular file");
        }
    }
    return read;
}

} // namespace

// An empty result means there is no journal or one that can be replayed.
std::string commit_journal_problem(const fs::path& dir) { return read_commit_journal(dir).problem; }

// Temporaries that are already gone are skipped, so a replay stopped part way can run again. After
// a failed rename the journal stays for the next attempt.
std::string finish_interrupted_commit(const fs::path& dir) {
    const JournalMoves read = read_commit_journal(dir);
    if (!read.present) {
        return {};
    }
    if (!read.problem.empty()) {
        return read.problem;
    }
    for (const auto& [temp, target] : read.moves) {
        std::error_code ec;
        if (!fs::exists(dir / temp, ec)) {
            continue; // moved before the build stopped
        }
        fs::rename(dir / temp, dir / target, ec);
        if (ec) {
            return "Cannot finish the interrupted commit in " + dir.string() + ": " + ec.message();
        }
    }
    // The first sync makes the renames durable before the journal goes; the second makes the
    // removal durable.
    sync_directory(dir);
    std::error_code ec;
    fs::remove(dir / kCommitJournalName, ec);
    sync_directory(dir);
    return {};
}

std::string shard_suffix(const std::string& shard_id) {
    return std::string(kShardSuffixStart) + shard_id;
}

// The hash is printed as exactly 16 lowercase hex digits, which valid_shard_id accepts; for
// example, 0x1f gives "000000000000001f".
std::string new_shard_id() {
    // The process, the time and a random number: unique across the machines that stage into
    // one shared directory.
    static std::atomic<std::uint64_t> counter{0};
    std::random_device random;
    const std::uint64_t seed[] = {
        (static_cast<std::uint64_t>(random()) << 32) ^ random(),
        static_cast<std::uint64_t>(::getpid()),
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        counter.fetch_add(1)};
    const std::uint64_t id = content_checksum(reinterpret_cast<const char*>(seed), sizeof seed);
    // One more byte for the terminating NUL that snprintf writes.
    char text[kShardIdLength + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
    return text;
}

// Lowercase only, matching what new_shard_id prints; "ABCDEF…" is refused.
bool valid_shard_id(const std::string& id) {
    return id.size() == kShardIdLength &&
           std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes shard files of every shard id, not one build's. rfind takes the last ".shard-" in the
// name. Names are collected first and removed after the listing, so the directory is not changed
// while it is iterated; listing and removal errors are ignored.
void remove_shard_files(const fs::path& dir) {
    std::vector<fs::path> doomed;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t at = name.rfind(kShardSuffixStart);
        if (at == std::string::npos || at == 0 || !dataset_file_name(name.substr(0, at))) {
            continue;
        }
        const std::string id = name.substr(at + kShardSuffixStart.size());
        if (valid_shard_id(id)) {
            doomed.push_back(it->path());
        }
    }
    for (const fs::path& path : doomed) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

// Empty when the path is no regular file, cannot be opened or fails a read. The result equals
// content_checksum over the whole file, read in 1 MiB pieces.
std::optional<std::uint64_t> file_checksum(const fs::path& path, struct ::stat* info) {
    OpenFailure why{};
    const int fd = open_regular_file(path, why, info);
    if (fd < 0) {
        return std::nullopt;
    }
    ContentChecksum checksum;
    std::string buffer(std::size_t{1} << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        checksum.update(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return checksum.value();
}

// Signal 0 only checks whether the process exists; only ESRCH counts as gone, so EPERM, meaning
// alive under another user, keeps the file. The names are sorted so the result has a fixed order.
std::vector<std::string> stale_temp_files(const fs::path& dir) {
    std::vector<std::string> stale;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t pid = temp_file_pid(name);
        if (pid != 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    std::sort(stale.begin(), stale.end());
    return stale;
}

void remove_stale_temp_files(const fs::path& dir) {
    for (const std::string& name : stale_temp_files(dir)) {
        std::error_code ignored;
        fs::remove(dir / name, ignored);
    }
}

// O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The type check uses fstat on
// the opened descriptor, so it applies to the file that is read. errno is restored after the close
// so that callers can test it.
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

// Example: 1 s and 500000000 ns give 1500000000.
std::int64_t modification_time_ns(const struct ::stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(info.st_mtim.tv_nsec);
}

// Never throws: a failure is kept in `error_`, and `busy_` tells that another holder has the lock.
// The lock file is created if missing and is never removed.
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
        // errno still holds flock's code, since last_error only reads it.
        busy_ = errno == EWOULDBLOCK;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

// The source is left with -1, so its destructor releases nothing.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), busy_(other.busy_), error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Drops this object's own lock before taking over the other's.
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
