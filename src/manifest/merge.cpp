#include "vantrel/merge.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "vantrel/listing.hpp"
#include "vantrel/manifest_fields.hpp"
#include "vantrel/ticker_name.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The names sorted, as a message lists them.
std::string listed_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return listed_for_message(names);
}

} // namespace

const char* differing_configuration(const ManifestContent& first, const ManifestContent& shard) {
    // The configuration field that differs and comes first in the comparison's order.
    const char* differing = nullptr;
    int place = 0;
    for_each_configuration_field([&](const auto& field) {
        if (differing != nullptr && place < field.configuration) {
            return;
        }
        if (shard.*(field.member) != first.*(field.member)) {
            differing = field.name;
            place = field.configuration;
        }
    });
    return differing;
}

namespace {

// A manifest with `content`'s configuration fields and no tickers, counts or timestamp.
ManifestContent configuration_of(const ManifestContent& content) {
    ManifestContent out;
    for_each_configuration_field(
        [&](const auto& field) { out.*(field.member) = content.*(field.member); });
    return out;
}

// Sums the counts of `content`'s tickers into its totals and rebuilds its index.
void recompute_totals(ManifestContent& content) {
    content.total_tickers = content.ticker_stats.size();
    sum_ticker_totals(content);
    content.build_ticker_index();
}

// The directory whose listing orders a merge: the recorded input directory, or the absolute
// one recorded beside it when the first is a relative path that does not exist from here (as a
// load finds it).
fs::path input_dir_of(const ManifestContent& shard) {
    std::error_code ec;
    if (!fs::is_directory(shard.input_dir, ec) && !shard.input_dir_absolute.empty() &&
        fs::is_directory(shard.input_dir_absolute, ec)) {
        return shard.input_dir_absolute;
    }
    return shard.input_dir;
}

} // namespace

Result<std::vector<std::string>> catalog_ticker_order(const fs::path& input_dir) {
    using R = Result<std::vector<std::string>>;
    // Throwing status query and listing, as in discovery: file-system errors are unexpected.
    if (!fs::is_directory(fs::status(input_dir))) {
        return R::failure(ErrorCode::NotFound,
                          "Input directory does not exist or is not a directory: " +
                          input_dir.string());
    }
    std::vector<std::string> order;
    for (const fs::directory_entry& entry : fs::directory_iterator(input_dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::string ticker = ticker_of_input_file(entry.path());
        if (!ticker.empty()) {
            order.push_back(std::move(ticker));
        }
    }
    // The catalog's order: tickers by name, whatever order the directory lists them in.
    std::sort(order.begin(), order.end());
    return R::success(std::move(order));
}

Result<ManifestContent> combine_shard_manifests(const std::vector<ManifestContent>& shards,
                                                const std::vector<std::string>& ticker_order) {
    using R = Result<ManifestContent>;
    if (shards.empty()) {
        return R::failure(ErrorCode::InvalidArgument, "No shard manifests to merge");
    }
    const ManifestContent& first = shards.front();
    std::size_t ticker_count = 0;
    for (std::size_t i = 1; i < shards.size(); ++i) {
        if (const char* field = differing_configuration(first, shards[i])) {
            return R::failure(ErrorCode::InconsistentDataset,
                              std::string("Shard manifests differ in ") + field +
                              ": shard 0 and shard " + std::to_string(i));
        }
    }
    for (const ManifestContent& shard : shards) {
        ticker_count += shard.ticker_stats.size();
    }

    std::unordered_map<std::string, std::size_t> position;
    position.reserve(ticker_order.size());
    for (std::size_t i = 0; i < ticker_order.size(); ++i) {
        position.emplace(ticker_order[i], i);
    }
    // (catalog position, shard, entry) of every ticker, sorted by position: one pass over the
    // entries and one sort, whatever the number of shards.
    struct Entry {
        std::size_t position;
        std::size_t shard;
        std::size_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(ticker_count);
    std::vector<std::string> unknown;
    for (std::size_t s = 0; s < shards.size(); ++s) {
        const std::vector<TickerStats>& stats = shards[s].ticker_stats;
        for (std::size_t i = 0; i < stats.size(); ++i) {
            const auto found = position.find(stats[i].ticker);
            if (found == position.end()) {
                unknown.push_back(stats[i].ticker);
                continue;
            }
            entries.push_back(Entry{found->second, s, i});
        }
    }
    if (!unknown.empty()) {
        return R::failure(ErrorCode::InconsistentDataset,
                          "Tickers not found in the input directory: " +
                          listed_names(std::move(unknown)));
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.position < b.position; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].position == entries[i - 1].position &&
            entries[i].shard == entries[i - 1].shard) {
            return R::failure(ErrorCode::InconsistentDataset,
                              "Ticker " + ticker_order[entries[i].position] +
                              " is listed twice in shard " + std::to_string(entries[i].shard));
        }
        if (entries[i].position == entries[i - 1].position) {
            return R::failure(ErrorCode::InconsistentDataset,
                              "Ticker " + ticker_order[entries[i].position] +
                              " is in more than one shard: shard " +
                              std::to_string(std::min(entries[i - 1].shard, entries[i].shard)) +
                              " and shard " +
                              std::to_string(std::max(entries[i - 1].shard, entries[i].shard)));
        }
    }

    ManifestContent merged = configuration_of(first);
    merged.ticker_stats.reserve(entries.size());
    for (const Entry& entry : entries) {
        merged.ticker_stats.push_back(shards[entry.shard].ticker_stats[entry.index]);
    }
    for (const ManifestContent& shard : shards) {
        merged.skipped_tickers.insert(merged.skipped_tickers.end(), shard.skipped_tickers.begin(),
                                      shard.skipped_tickers.end());
    }
    recompute_totals(merged);
    return R::success(std::move(merged));
}

namespace {

// Takes the lock of output directory `dir` into `lock`; the failure when it is taken elsewhere
// or cannot be taken.
Status lock_dir(const fs::path& dir, std::optional<detail::FileLock>& lock) {
    lock.emplace(dir / kOutputLockName);
    if (lock->held()) {
        return Status{};
    }
    const bool busy = lock->busy();
    Status failed = Status::failure(
        busy ? ErrorCode::Busy : ErrorCode::IO,
        busy ? "Output directory is in use by another build: " + dir.string()
             : "Failed to lock output directory " + dir.string() + ": " + lock->error().message());
    lock.reset();
    return failed;
}

// Whether `path` holds the file a shard recorded: its window file by checksum, a store file by
// size and modification time (a rename keeps both).
bool holds_recorded_file(const fs::path& path, const TickerStats& stats, std::string_view kind) {
    if (kind == "windows") {
        const std::optional<std::uint64_t> checksum = detail::file_checksum(path);
        return checksum && stats.window_checksum && *checksum == *stats.window_checksum;
    }
    struct ::stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    const bool rows = kind == "rows";
    const auto& size = rows ? stats.rows_file_size : stats.times_file_size;
    const auto& mtime = rows ? stats.rows_file_mtime_ns : stats.times_file_mtime_ns;
    return size && mtime && *size == static_cast<std::uint64_t>(info.st_size) &&
           *mtime == detail::modification_time_ns(info);
}

// Records with `staged` the moves of the files that the shards staged in `dir` into their
// final names. A file already under its final name with the recorded contents (the shard was
// merged before) needs no move; a shard without an id staged nothing.
Status stage_shard_files(const std::vector<ManifestContent>& shards, const fs::path& dir,
                         detail::StagedWrites& staged) {
    for (std::size_t s = 0; s < shards.size(); ++s) {
        const ManifestContent& shard = shards[s];
        if (shard.shard_id.empty()) {
            continue;
        }
        if (!detail::valid_shard_id(shard.shard_id)) {
            return Status::failure(ErrorCode::InvalidArgument,
                                   "Shard " + std::to_string(s) + " has an invalid shard_id: " +
                                       shard.shard_id);
        }
        const std::string suffix = detail::shard_suffix(shard.shard_id);
        for (const TickerStats& stats : shard.ticker_stats) {
            std::vector<std::string_view> kinds = {"windows"};
            if (shard.store_rows) {
                kinds.insert(kinds.end(), {"rows", "times"});
            }
            for (const std::string_view kind : kinds) {
                const fs::path target =
                    dir / (stats.ticker + (kind == "windows" ? "_windows.parquet"
                                           : kind == "rows"  ? "_rows.npy"
                                                             : "_times.npy"));
                fs::path source = target;
                source += suffix;
                struct ::stat info {};
                if (::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                    staged.add(source, target, true);
                } else if (!holds_recorded_file(target, stats, kind)) {
                    return Status::failure(ErrorCode::NotFound,
                                           "A file shard " + std::to_string(s) +
                                               " staged is missing: " + source.string() +
                                               "; build that shard again");
                }
            }
        }
    }
    return Status{};
}

// The message of a commit that failed at `failure`.
std::string commit_failure(const std::pair<fs::path, std::error_code>& failure) {
    return "Failed to move " + failure.first.string() + " into place: " + failure.second.message();
}

} // namespace

Result<ManifestContent> merge_manifests(const std::vector<ManifestContent>& shards,
                                        const fs::path& output_dir) {
    using R = Result<ManifestContent>;
    if (shards.empty()) {
        return R::failure(ErrorCode::InvalidArgument, "No shard manifests to merge");
    }
    VANTREL_ASSIGN_OR_RETURN(const std::vector<std::string> order,
                             catalog_ticker_order(input_dir_of(shards.front())));
    R combined = combine_shard_manifests(shards, order);
    if (!combined.is_ok()) {
        return combined;
    }
    const fs::path files_dir = shards.front().output_dir;
    const fs::path dir = output_dir.empty() ? files_dir : output_dir;
    std::error_code ec;
    const bool one_dir = output_dir.empty() || fs::equivalent(files_dir, dir, ec);
    // Not while a build of the whole directory, or another merge, is writing there. What a
    // stopped build or merge left is finished first, so its journal is never overwritten.
    std::optional<detail::FileLock> lock;
    std::optional<detail::FileLock> files_lock;
    VANTREL_RETURN_NOT_OK(lock_dir(dir, lock));
    if (!one_dir) {
        VANTREL_RETURN_NOT_OK(lock_dir(files_dir, files_lock));
    }
    for (const fs::path& each : one_dir ? std::vector<fs::path>{dir}
                                        : std::vector<fs::path>{files_dir, dir}) {
        if (std::string unfinished = detail::finish_interrupted_commit(each);
            !unfinished.empty()) {
            return R::failure(ErrorCode::IO, std::move(unfinished));
        }
        detail::remove_stale_temp_files(each);
    }
    detail::StagedWrites staged;
    VANTREL_RETURN_NOT_OK(stage_shard_files(shards, files_dir, staged));
    Manifest manifest;
    manifest.content = std::move(*combined.value);
    // The shards' files and manifest.json move into place in one journaled commit. Into another
    // directory the files move first, in their own, then manifest.json is written.
    if (!one_dir) {
        if (const auto failure = staged.commit(&files_dir)) {
            return R::failure(ErrorCode::IO, commit_failure(*failure));
        }
    }
    VANTREL_RETURN_NOT_OK(manifest.write_file(dir / manifest_file_name, &staged));
    if (const auto failure = staged.commit(&dir)) {
        return R::failure(ErrorCode::IO, failure->first == dir / manifest_file_name
                                             ? "Failed to open file for writing: " +
                                                   failure->first.string() + ": " +
                                                   failure->second.message()
                                             : commit_failure(*failure));
    }
    // Files staged by shard builds this merge did not take belong to no dataset now.
    detail::remove_shard_files(files_dir);
    return R::success(std::move(manifest.content));
}

Result<ManifestContent> restrict_to_tickers(const ManifestContent& manifest,
                                            const std::vector<std::string>& tickers) {
    using R = Result<ManifestContent>;
    if (tickers.empty()) {
        return R::failure(ErrorCode::InvalidArgument, "The list of tickers to load is empty");
    }
    const std::unordered_set<std::string> wanted(tickers.begin(), tickers.end());
    std::unordered_set<std::string> found;
    found.reserve(wanted.size());
    ManifestContent restricted = configuration_of(manifest);
    restricted.build_timestamp = manifest.build_timestamp;
    for (const TickerStats& stats : manifest.ticker_stats) {
        if (wanted.count(stats.ticker) != 0 && found.insert(stats.ticker).second) {
            restricted.ticker_stats.push_back(stats);
        }
    }
    if (found.size() != wanted.size()) {
        std::vector<std::string> missing;
        for (const std::string& ticker : wanted) {
            if (found.count(ticker) == 0) {
                missing.push_back(ticker);
            }
        }
        return R::failure(ErrorCode::InvalidArgument,
                          "Tickers not found in the manifest: " +
                          listed_names(std::move(missing)));
    }
    recompute_totals(restricted);
    return R::success(std::move(restricted));
}

Result<ManifestContent> read_manifest_for_tickers(const fs::path& manifest_path,
                                                  const std::vector<std::string>& tickers) {
    using R = Result<ManifestContent>;
    VANTREL_ASSIGN_OR_RETURN(const Manifest read, Manifest::read_from_file(manifest_path));
    R restricted = restrict_to_tickers(read.content, tickers);
    if (!restricted.is_ok()) {
        return restricted;
    }
    fs::path& output_dir = restricted.value->output_dir;
    std::error_code ec;
    if (output_dir.is_relative() && !fs::exists(output_dir, ec)) {
        const fs::path folder = manifest_path.parent_path();
        output_dir = folder.empty() ? fs::path(".") : folder;
    }
    return restricted;
}

} // namespace vantrel
