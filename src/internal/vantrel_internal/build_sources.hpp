#pragma once

// Where a build's tickers and their rows come from: the CSV files discovery finds in the input
// directory, or rows in memory (tables or frames handed to the build).

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/catalog.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/status.hpp"

namespace vantrel::detail {

struct BuildReporter;

/// The rows of a build's work items, read by the worker that builds each one.
class BuildSource {
public:
    /// Rows from `memory` when given (it must outlive the source), else from CSV files.
    explicit BuildSource(const MemoryRows* memory) : memory_(memory) {}

    /// Fills the catalog's work items: the tickers of the rows in memory in name order
    /// (InvalidArgument for none or one named twice), or the ticker files discovery finds
    /// (NotFound without an input directory, InputFormat when it holds no ticker file, IO when
    /// the system refused to list it). With `tickers`, keeps only those (InvalidArgument when
    /// one is missing).
    Status find(Catalog& catalog, const std::optional<std::vector<std::string>>& tickers,
                const BuildReporter& reporter);

    /// Reads the rows of work item `index` into `frame`: from the CSV file as `options` say,
    /// with the file's stamp in `stamp` (InputFormat when it cannot be read), or from memory,
    /// leaving `stamp` empty.
    Status read(std::size_t index, const WorkItem& item, const CsvReadOptions& options,
                CsvFrame& frame, std::optional<FileStamp>& stamp) const;

private:
    const MemoryRows* memory_;
    /// Rows in memory: work item i's index in memory_->tickers.
    std::vector<std::size_t> memory_index_;
};

/// Reads the CSV file of `item` as `options` say into `frame`, its stamp into `stamp`;
/// InputFormat with the reader's message when it cannot.
Status read_ticker_file(const WorkItem& item, const CsvReadOptions& options, CsvFrame& frame,
                        FileStamp& stamp);

/// The system's refusal (no memory, a file-system error) that ended the work on `item`, as an
/// IO failure naming its file.
Status refused_by_system(const WorkItem& item, const std::exception& failure);

} // namespace vantrel::detail
