#pragma once

// The output directory's side of a build, as one transaction: its lock, the recovery of what an
// interrupted build left, the check that a shard joins a dataset of its own configuration, the
// files staged while tickers are built, and their commit (with a journal under the lock).

#include <filesystem>
#include <optional>
#include <string>

#include "vantrel/config.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/static_table.hpp"
#include "vantrel/status.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel::detail {

/// One build's transaction on its output directory. A full build holds the directory's lock
/// from open() to the end; a shard builds beside other shards and takes the lock only to write
/// manifest.json (lock_for_manifest).
class OutputTransaction {
public:
    /// For a build of `config`; `shard` when it builds only some tickers.
    OutputTransaction(const DatasetConfig& config, bool shard) : config_(config), shard_(shard) {}

    OutputTransaction(const OutputTransaction&) = delete;
    OutputTransaction& operator=(const OutputTransaction&) = delete;

    /// Creates the directory. A full build locks it (Busy when another build holds it),
    /// finishes the commit an interrupted build left and removes its temporary files and any
    /// shard's; a shard checks that the directory holds no dataset of another configuration
    /// (InconsistentDataset), its static attributes fitted from `static_table` when given.
    Status open(const StaticTable* static_table);

    /// Where the build stages its files until the commit.
    StagedWrites& staged() { return staged_; }

    /// Before a shard writes manifest.json: takes the lock and finishes an interrupted commit.
    /// Nothing to do for a full build, which holds the lock already.
    Status lock_for_manifest();

    /// Gives the staged files a shard's names of their own (kept until merge_manifests moves
    /// them into place), so that the dataset the directory holds stays whole; returns the new
    /// shard id.
    std::string stage_as_shard();

    /// Makes the staged files durable and moves them into place together; under the lock a
    /// journal makes the moves all-or-nothing even against a kill (files staged as a shard's
    /// touch no file of the dataset and need none). `watch` can stop the commit
    /// until the journal is written (Interrupted); failures are IO, worded by the file that
    /// failed (manifest.json or a window file).
    Status commit(RunWatch& watch);

    /// Removes the staged files, leaving the directory as it was.
    void discard() { staged_.discard(); }

private:
    Status lock();

    const DatasetConfig& config_;
    bool shard_;
    std::optional<FileLock> lock_;
    bool staged_as_shard_ = false;
    StagedWrites staged_;
};

} // namespace vantrel::detail
