#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/status.hpp"
#include "vantrel/ticker_stats.hpp"

namespace vantrel {

/// One ticker file found by discovery.
struct WorkItem {
    std::string ticker;
    std::filesystem::path csv_path;
    std::filesystem::path output_dir;
};

/// The build's inventory: the ticker files of the input directory and one stats slot per file.
class Catalog {
public:
    /// Keeps a reference to `config`, which must outlive the catalog.
    explicit Catalog(const DatasetConfig& config) : config_(config) {}

    /// Lists the input directory into work items, in ticker name order. Fails with NotFound
    /// when the input directory is no directory, IO when the system refused to list it or to
    /// look at a ticker file (a symbolic link loop), InputFormat when its files make no dataset
    /// (none, a name that is not UTF-8, two files of one ticker).
    Status discover();
    /// discover; false with `error` set.
    bool discover(std::string& error);

    /// Sets the work items to `tickers` in the given order, without files: their rows come
    /// from memory. InvalidArgument for an empty list or a ticker named twice.
    Status use_tickers(const std::vector<std::string>& tickers);

    /// Keeps only the work items of `tickers`, in discovery order (duplicates in the list count
    /// once); InvalidArgument naming every ticker the input directory lacks, or an empty list.
    Status select_tickers(const std::vector<std::string>& tickers);

    /// Ticker name of a CSV file, as ticker_name_of_file gives it.
    static std::string normalize_ticker(const std::filesystem::path& file);

    /// Output directory of a ticker (the configured output directory for every ticker).
    std::filesystem::path output_dir_for_ticker(const std::string& ticker) const;
    /// The configured output directory joined with "combined".
    std::filesystem::path combined_output_dir() const;

    /// Resizes the stats list to `count` slots; new slots are empty stats.
    void prepare_stats_slots(std::uint64_t count);
    /// Moves `stats` into slot `index`, which must be below the prepared count.
    void record_ticker_stats_at(std::uint64_t index, TickerStats stats);
    /// Appends a copy of `stats` to the stats list.
    void record_ticker_stats(const TickerStats& stats);

    /// Sum of windows_created over every slot.
    std::uint64_t total_windows_created() const;
    /// Sum of processed_rows over every slot.
    std::uint64_t total_rows_processed() const;

    /// Removes the work items and stats slots whose entry in `drop` is true (indexed like the
    /// work items); the rest keep their order.
    void drop_items(const std::vector<bool>& drop);

    /// The entries of the input directory that discover did not take (other extensions,
    /// directories, hidden files), by file name in byte order.
    const std::vector<std::string>& ignored_files() const { return ignored_files_; }

    /// The discovered work items, in discovery order.
    const std::vector<WorkItem>& work_items() const { return work_items_; }
    /// The stats slots, indexed like the work items.
    const std::vector<TickerStats>& ticker_stats() const { return ticker_stats_; }

private:
    const DatasetConfig& config_;
    std::vector<WorkItem> work_items_;
    std::vector<TickerStats> ticker_stats_;
    std::vector<std::string> ignored_files_;
};

} // namespace vantrel
