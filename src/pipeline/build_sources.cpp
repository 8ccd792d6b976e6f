/*
 * Supplies a build's rows either from the CSV files the catalog discovers or from the in-memory
 * tables held in `memory_`. `find` sets the catalog's work items and, for tables, maps each work
 * item to its table's position. `read` then fetches rows by work-item index, so `find` must run
 * first. Both paths report bad rows as `InputFormat` failures.
 */
#include "vantrel_internal/build_sources.hpp"

#include <algorithm>
#include <filesystem>
#include <new>
#include <unordered_map>
#include <utility>

#include "vantrel_internal/build_reporter.hpp"

namespace vantrel::detail {

Status BuildSource::find(Catalog& catalog, const std::optional<std::vector<std::string>>& tickers,
                         const BuildReporter& reporter) {
    if (memory_ != nullptr) {
        // Rows from memory: the work items are its tickers, in name order; no discovery.
        std::vector<std::string> names = memory_->tickers;
        // The sort works on a copy, so `memory_->tickers` keeps its order; the positions recorded
        // below index that unsorted list.
        std::sort(names.begin(), names.end());
        VANTREL_RETURN_NOT_OK(catalog.use_tickers(names));
    } else {
        reporter.discovering();
        if (Status found = catalog.discover(); !found.ok()) {
            return Status::failure(found.code, "Catalog discovery failed: " + found.message);
        }
    }
    // The selection narrows the items from either source; an empty list or an unknown name fails.
    if (tickers) {
        VANTREL_RETURN_NOT_OK(catalog.select_tickers(*tickers));
    }
    if (memory_ != nullptr) {
        std::unordered_map<std::string, std::size_t> index_of;
        for (std::size_t k = 0; k < memory_->tickers.size(); ++k) {
            index_of.emplace(memory_->tickers[k], k);
        }
        memory_index_.clear();
        memory_index_.reserve(catalog.work_items().size());
        for (const WorkItem& item : catalog.work_items()) {
            // Every work item came from `memory_->tickers`, so `at` finds each name; `use_tickers`
            // has already rejected duplicates.
            memory_index_.push_back(index_of.at(item.ticker));
        }
    }
    return {};
}

Status BuildSource::read(std::size_t index, const WorkItem& item, const CsvReadOptions& options,
                         CsvFrame& frame, std::optional<FileStamp>& stamp) const {
    if (memory_ == nullptr) {
        // A fresh stamp is constructed, and the file read fills it.
        VANTREL_RETURN_NOT_OK(read_ticker_file(item, options, frame, stamp.emplace()));
        return {};
    }
    // Table rows have no file, so no stamp is returned, and the caller passes no CSV stamp on.
    stamp.reset();
    if (Status filled = memory_->fill(memory_index_[index], frame); !filled.ok()) {
        // Rows that cannot be read fail as a CSV file that cannot be read does.
        return Status::failure(ErrorCode::InputFormat, std::move(filled.message));
    }
    return {};
}

Status read_ticker_file(const WorkItem& item, const CsvReadOptions& options, CsvFrame& frame,
                        FileStamp& stamp) {
    std::string error;
    if (!CsvIO::read_time_series_csv_stamped(item.csv_path, &frame, error, stamp, options)) {
        return Status::failure(ErrorCode::InputFormat, std::move(error));
    }
    return {};
}

Status refused_by_system(const WorkItem& item, const std::exception& failure) {
    // Items built from tables have an empty `csv_path`, so messages name them "table".
    const std::string source =
        item.csv_path.empty() ? std::string("table") : item.csv_path.string();
    // Running out of memory gets a fixed message; any other exception's `what()` is appended after
    // the source.
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
        return Status::failure(ErrorCode::IO, "Not enough memory to read " + source);
    }
    return Status::failure(ErrorCode::IO, source + ": " + failure.what());
}

} // namespace vantrel::detail
