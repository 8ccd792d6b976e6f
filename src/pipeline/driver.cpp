#include "vantrel/driver.hpp"

#include <utility>
#include <vector>

#include "vantrel_internal/build_output.hpp"
#include "vantrel_internal/build_reporter.hpp"
#include "vantrel_internal/build_sources.hpp"
#include "vantrel_internal/build_ticker.hpp"

namespace vantrel {

namespace fs = std::filesystem;

Driver::Driver(DatasetConfig build_config, std::uint32_t threads)
    : config(std::move(build_config)), thread_count(threads), catalog(config) {}

detail::BuildReporter Driver::reporter() const {
    return {verbose, ticker_lines};
}

Status Driver::build_ticker(const WorkItem& item, std::uint64_t index) {
    VANTREL_RETURN_NOT_OK(detail::check_window_lengths(config));
    CsvFrame frame;
    FileStamp csv_stamp;
    VANTREL_RETURN_NOT_OK(detail::read_ticker_file(item, read_options_, frame, csv_stamp));
    return build_frame(item, index, frame, &csv_stamp);
}

bool Driver::process_ticker(const WorkItem& item, std::uint64_t index, std::string& error) {
    Status built = build_ticker(item, index);
    if (!built.ok()) {
        error = std::move(built.message);
    }
    return built.ok();
}

Status Driver::build_frame(const WorkItem& item, std::uint64_t index, CsvFrame& frame,
                           const FileStamp* csv_stamp) {
    VANTREL_ASSIGN_OR_RETURN(detail::TickerBuilt built,
                             detail::build_ticker(config, item, frame, csv_stamp, staged_));
    reporter().ticker_built(item.ticker, built);
    if (index < duplicate_times.size()) {
        duplicate_times[index] = std::move(built.duplicate_note);
    }
    catalog.record_ticker_stats_at(index, std::move(built.stats));
    return {};
}

Status Driver::run_steps(DriverResult& result) {
    const detail::BuildReporter say = reporter();
    detail::BuildSource source(memory_rows);
    VANTREL_RETURN_NOT_OK(source.find(catalog, tickers, say));
    const std::size_t count = catalog.work_items().size();
    // A ticker without attributes fails the build before any work is done.
    if (static_table != nullptr) {
        std::vector<std::string> names;
        names.reserve(count);
        for (const WorkItem& item : catalog.work_items()) {
            names.push_back(item.ticker);
        }
        VANTREL_RETURN_NOT_OK(check_static_coverage(*static_table, names, static_default));
    }
    say.found(count);
    ignored_files = catalog.ignored_files();
    VANTREL_ASSIGN_OR_RETURN(read_options_, make_csv_read_options(config));

    detail::OutputTransaction output(config, tickers.has_value());
    VANTREL_RETURN_NOT_OK(output.open(static_table));
    catalog.prepare_stats_slots(count);
    duplicate_times.assign(count, std::string());
    // Lengths out of range fail every ticker alike: report it for the first one without
    // reading any file.
    if (Status lengths = detail::check_window_lengths(config); !lengths.ok()) {
        return Status::failure(lengths.code, "Failed processing ticker " +
                                                 catalog.work_items().front().ticker + ": " +
                                                 lengths.message);
    }

    // The window files are synced and moved into place together once the workers are done:
    // one sync of the file system instead of two per file.
    RunWatch watch(control, count);
    std::vector<Status> outcomes;
    {
        // Only while the pool runs: a ticker built afterwards writes its files in place, also
        // when a worker's exception leaves this function.
        struct Staging {
            detail::StagedWrites*& staged;
            ~Staging() { staged = nullptr; }
        } staging{staged_};
        staged_ = &output.staged();
        outcomes = build_all(source, watch);
    }
    // Nothing of this build is in place yet: a stop or a failure removes its staged files and
    // leaves whatever dataset the directory held as it was.
    watch.poll();
    watch.rethrow_watch_error();
    if (watch.stop_requested()) {
        output.discard();
        return Status::failure(ErrorCode::Interrupted, "Build interrupted");
    }
    VANTREL_RETURN_NOT_OK(settle_failures(outcomes));
    result.tickers_processed = catalog.work_items().size();
    result.tickers_skipped = skipped_.size();
    // A dataset without a window cannot be loaded: a whole build that made none fails here.
    // A shard may hold only short tickers; the dataset it belongs to is judged by its load.
    if (!tickers) {
        VANTREL_RETURN_NOT_OK(check_windows_made());
    }

    say.finalizing();
    if (write_manifest) {
        VANTREL_RETURN_NOT_OK(output.lock_for_manifest());
    }
    Status staged_manifest = fill_manifest();
    if (staged_manifest.ok() && write_manifest) {
        staged_manifest =
            manifest_.write_file(config.output_dir / manifest_file_name, &output.staged());
    }
    if (!staged_manifest.ok()) {
        return Status::failure(ErrorCode::IO, "Finalization failed: " + staged_manifest.message);
    }
    if (!write_manifest) {
        manifest_.content.shard_id = output.stage_as_shard();
    }
    VANTREL_RETURN_NOT_OK(output.commit(watch));
    if (write_manifest) {
        say.wrote_manifest(config.output_dir / manifest_file_name);
    }
    return {};
}

DriverResult Driver::run() {
    DriverResult result;
    if (Status status = run_steps(result); !status.ok()) {
        result.code = status.code;
        result.message = std::move(status.message);
        return result;
    }
    result.success = true;
    result.total_windows = catalog.total_windows_created();
    result.total_rows = catalog.total_rows_processed();
    result.message = "Dataset built successfully";
    print_summary(result);
    return result;
}

Status Driver::fill_manifest() {
    manifest_.populate(config, catalog);
    manifest_.content.skipped_tickers = skipped_;
    if (memory_rows != nullptr) {
        manifest_.content.source = "table";
    }
    if (static_table != nullptr) {
        return attach_static_covariates(manifest_.content, *static_table, static_default);
    }
    return {};
}

Status Driver::finalize() {
    VANTREL_RETURN_NOT_OK(fill_manifest());
    if (!write_manifest) {
        return {};
    }
    const fs::path path = config.output_dir / manifest_file_name;
    VANTREL_RETURN_NOT_OK(manifest_.write_file(path));
    reporter().wrote_manifest(path);
    return {};
}

bool Driver::finalize(std::string& error) {
    Status finalized = finalize();
    if (!finalized.ok()) {
        error = std::move(finalized.message);
    }
    return finalized.ok();
}

void Driver::print_summary(const DriverResult& result) const {
    reporter().summary(result, config, catalog.ticker_stats());
}

} // namespace vantrel
