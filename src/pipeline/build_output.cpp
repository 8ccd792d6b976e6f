#include "vantrel_internal/build_output.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "vantrel/manifest.hpp"
#include "vantrel/merge.hpp"
#include "vantrel/static_covariates.hpp"

namespace vantrel::detail {

namespace fs = std::filesystem;

namespace {

// Why a shard build must not write into the output directory: it holds manifest.json of
// another configuration (its window files would then sit under that manifest). Ok otherwise,
// also when there is no manifest.json or none that can be read.
Status other_dataset_in(const DatasetConfig& config, const StaticTable* static_table) {
    const fs::path path = config.output_dir / manifest_file_name;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return {};
    }
    Result<Manifest> existing = Manifest::read_from_file(path);
    if (!existing.is_ok()) {
        return {};
    }
    Manifest mine;
    mine.populate(config, std::vector<TickerStats>{}, 0);
    if (static_table != nullptr) {
        fit_static_settings(mine.content, *static_table);
    }
    // Paths as this build records them: the directory found from here is the same directory.
    ManifestContent theirs = existing.value->content;
    theirs.input_dir_absolute = mine.content.input_dir_absolute;
    theirs.input_dir = mine.content.input_dir;
    theirs.output_dir = mine.content.output_dir;
    if (const char* field = differing_configuration(theirs, mine.content)) {
        return Status::failure(ErrorCode::InconsistentDataset,
                               "Output directory holds a dataset of another configuration (" +
                                   std::string(field) + " differs): " + path.string() +
                                   "; build into another directory or rebuild every ticker");
    }
    return {};
}

// A commit another build left unfinished is finished before this one's journal replaces it.
Status finish_unfinished_commit(const fs::path& dir) {
    if (std::string unfinished = finish_interrupted_commit(dir); !unfinished.empty()) {
        return Status::failure(ErrorCode::IO, std::move(unfinished));
    }
    return {};
}

} // namespace

Status OutputTransaction::lock() {
    const fs::path& dir = config_.output_dir;
    lock_.emplace(dir / kOutputLockName);
    if (lock_->held()) {
        return {};
    }
    Status refused =
        lock_->busy()
            ? Status::failure(ErrorCode::Busy,
                              "Output directory is in use by another build: " + dir.string())
            : Status::failure(ErrorCode::IO, "Failed to lock output directory " + dir.string() +
                                                 ": " + lock_->error().message());
    lock_.reset();
    return refused;
}

Status OutputTransaction::open(const StaticTable* static_table) {
    std::error_code ec;
    fs::create_directories(config_.output_dir, ec);
    if (ec) {
        return Status::failure(ErrorCode::IO, "Failed to create output directory: " + ec.message());
    }
    // One build at a time per output directory: another one would mix its window files with
    // ours under one manifest. Shards of one dataset write disjoint window files and run side
    // by side.
    if (shard_) {
        // A shard joins the dataset the directory holds, which must be of this configuration.
        return other_dataset_in(config_, static_table);
    }
    VANTREL_RETURN_NOT_OK(lock());
    // What a killed build left: a commit to finish, then its temporary files.
    VANTREL_RETURN_NOT_OK(finish_unfinished_commit(config_.output_dir));
    remove_stale_temp_files(config_.output_dir);
    // A build of every ticker replaces whatever shards staged for a merge that never came.
    remove_shard_files(config_.output_dir);
    return {};
}

Status OutputTransaction::lock_for_manifest() {
    if (lock_) {
        return {};
    }
    VANTREL_RETURN_NOT_OK(lock());
    return finish_unfinished_commit(config_.output_dir);
}

std::string OutputTransaction::stage_as_shard() {
    staged_as_shard_ = true;
    std::string shard_id = new_shard_id();
    const std::string suffix = shard_suffix(shard_id);
    staged_.retarget([&suffix](const fs::path& target) {
        fs::path shard_name = target;
        shard_name += suffix;
        return shard_name;
    });
    return shard_id;
}

Status OutputTransaction::commit(RunWatch& watch) {
    // A shard's moves touch no file of the dataset and need no journal. The last check for a
    // stop comes once the files are durable, just before the journal: a stop after it no
    // longer undoes the commit.
    const auto proceed = [&watch] {
        watch.poll();
        return !watch.stop_requested();
    };
    const fs::path* journal_dir = lock_ && !staged_as_shard_ ? &config_.output_dir : nullptr;
    const auto failure = staged_.commit(journal_dir, std::nullopt, proceed);
    if (!failure) {
        return {};
    }
    if (failure->second == std::errc::operation_canceled) {
        watch.rethrow_watch_error();
        return Status::failure(ErrorCode::Interrupted, "Build interrupted");
    }
    const fs::path manifest_path = config_.output_dir / manifest_file_name;
    return Status::failure(ErrorCode::IO,
                           failure->first == manifest_path
                               ? "Finalization failed: Failed to open file for writing: " +
                                     manifest_path.string() + ": " + failure->second.message()
                               : "Failed to write window file " + failure->first.string() + ": " +
                                     failure->second.message());
}

} // namespace vantrel::detail
