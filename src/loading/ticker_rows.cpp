#include "vantrel_internal/load_ticker_rows.hpp"

#include <algorithm>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/row_store.hpp"
#include "vantrel/ticker_name.hpp"
#include "vantrel_internal/input_detail.hpp"

namespace vantrel::detail {

CsvIndex index_csv_files(const fs::path& input_dir) {
    CsvIndex index;
    // The files of each ticker named by more than one, which no load may pick from.
    std::unordered_map<std::string, std::vector<fs::path>> repeated;
    for (const fs::directory_entry& entry : fs::directory_iterator(input_dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::string key = ticker_of_input_file(entry.path());
        if (key.empty()) {
            continue;
        }
        const auto [found, inserted] = index.files.try_emplace(key, entry.path());
        if (!inserted) {
            std::vector<fs::path>& paths = repeated[key];
            if (paths.empty()) {
                paths.push_back(found->second);
            }
            paths.push_back(entry.path());
        }
    }
    // Named by the first two files in name order, whatever order the listing gave.
    for (auto& [ticker, paths] : repeated) {
        std::sort(paths.begin(), paths.end());
        index.duplicates.emplace(ticker, duplicate_ticker_message(ticker, paths[0], paths[1]));
        index.files.erase(ticker);
    }
    return index;
}

namespace {

// Reads the CSV file of `ticker` with the manifest's read options through `read(path, options,
// error)`: NotFound without the file, InputFormat when it cannot be read.
template <class Read>
Status read_ticker_csv(const ManifestContent& manifest, const CsvIndex& csv_index,
                       const std::string& ticker, Read read) {
    const fs::path* path = nullptr;
    VANTREL_RETURN_NOT_OK(find_csv_file(csv_index, ticker, path));
    Result<CsvReadOptions> options =
        make_csv_read_options(manifest.date_column, manifest.date_format);
    if (!options.is_ok()) {
        return Status::failure(ErrorCode::InputFormat,
                               csv_unreadable(ticker, options.status.message));
    }
    options.value->used_columns = input_columns(manifest);
    for (std::string& target : target_names(manifest))
        options.value->used_columns.push_back(std::move(target));
    std::string error;
    try {
        if (!read(*path, *options.value, error)) {
            return Status::failure(ErrorCode::InputFormat, csv_unreadable(ticker, error));
        }
    } catch (const std::bad_alloc&) {
        // The system's refusal, named with the file that asked for the memory.
        return Status::failure(ErrorCode::IO,
                               csv_unreadable(ticker, "not enough memory for " + path->string()));
    }
    return {};
}

} // namespace

namespace {

// The rows the build kept, from the time-ordered rows of its file: one row per time when its
// duplicate policy kept the first or the last, missing values forward-filled (leading rows
// without a value dropped) under "ffill". The columns and their scaler kinds are the build's.
void apply_build_row_policies(const ManifestContent& manifest, const TickerStats& stats,
                              CsvFrame& frame) {
    if (manifest.duplicates == "first" || manifest.duplicates == "last") {
        drop_duplicate_times(frame, manifest.duplicates == "last");
    }
    if (manifest.missing != "ffill") {
        return;
    }
    const auto log_standard = [&stats](const std::string& name) {
        for (const FeatureScalerParams& scaler : stats.feature_scalers) {
            if (scaler.feature == name) {
                return scaler.params.kind == ScalerKind::LogStandard;
            }
        }
        return false;
    };
    const std::vector<PolicyColumn> columns = policy_columns(
        frame, store_columns(input_columns(manifest), target_names(manifest)), log_standard);
    forward_fill(frame, columns);
}

} // namespace

Status read_ticker_frame(const ManifestContent& manifest, const CsvIndex& csv_index,
                         const std::string& ticker, CsvFrame& frame, FileStamp& stamp) {
    Status read = read_ticker_csv(
        manifest, csv_index, ticker,
        [&](const fs::path& path, const CsvReadOptions& options, std::string& error) {
            return CsvIO::read_time_series_csv_stamped(path, &frame, error, stamp, options);
        });
    VANTREL_RETURN_NOT_OK(read);
    // Window rows count in the order the build used: time order when it had to sort the file,
    // file order otherwise (as every dataset from before the sorting was).
    const TickerStats* stats = manifest.find_stats(ticker);
    if (stats != nullptr && stats->was_sorted) {
        order_rows_by_time(frame);
    }
    if (stats != nullptr) {
        apply_build_row_policies(manifest, *stats, frame);
    }
    return {};
}

Status read_ticker_columns(const ManifestContent& manifest, const CsvIndex& csv_index,
                           const std::string& ticker, std::vector<std::string>& column_names) {
    return read_ticker_csv(
        manifest, csv_index, ticker,
        [&](const fs::path& path, const CsvReadOptions& options, std::string& error) {
            return read_csv_column_names(path, options, column_names, error);
        });
}

Status read_ticker_store(const ManifestContent& manifest, const std::string& ticker,
                         std::shared_ptr<StoredRows>& stored) {
    const TickerStats* stats = manifest.find_stats(ticker);
    if (stats == nullptr) {
        return Status::failure(ErrorCode::InconsistentDataset,
                               inconsistent(ticker, "not in the manifest's ticker index"));
    }
    auto rows = std::make_shared<StoredRows>();
    VANTREL_RETURN_NOT_OK(map_ticker_store(manifest, *stats, *rows));
    stored = std::move(rows);
    return {};
}

Status read_plan_rows(const ManifestContent& manifest, const CsvIndex& csv_index, TickerPlan& plan,
                      RunWatch& watch) {
    if (manifest.store_rows) {
        VANTREL_RETURN_NOT_OK(read_ticker_store(manifest, plan.ticker, plan.stored));
        watch.add_read(plan.stored->row_count,
                       plan.stored->rows_file.size() + plan.stored->times_file.size());
        return {};
    }
    VANTREL_RETURN_NOT_OK(
        read_ticker_frame(manifest, csv_index, plan.ticker, plan.frame, plan.csv_stamp));
    watch.add_read(plan.frame.timestamps.size(), plan.csv_stamp.size);
    return {};
}

Status resolve_plan(const ManifestContent& manifest, TickerPlan& plan) {
    std::vector<const ScalerParams*> params;
    std::vector<const ScalerParams*> target_params;
    VANTREL_RETURN_NOT_OK(scaler_problem(manifest, plan.ticker, &params, &target_params));
    plan.scalers.reserve(params.size());
    for (const ScalerParams* p : params) {
        plan.scalers.push_back(prepare_scaler(*p));
    }
    plan.target_scalers.reserve(target_params.size());
    for (const ScalerParams* p : target_params) {
        plan.target_scalers.push_back(prepare_scaler(*p));
    }
    // Positions of the configured columns only, found in one pass over the file's names; a
    // name that repeats resolves to its last column.
    const std::vector<std::string> targets = target_names(manifest);
    // The features, then the known columns: X's columns from the rows, scaled alike.
    const std::vector<std::string> inputs = input_columns(manifest);
    std::unordered_map<std::string_view, std::size_t> columns;
    columns.reserve(inputs.size() + targets.size());
    for (const std::string& feature : inputs) {
        columns.try_emplace(feature, npos);
    }
    for (const std::string& target : targets) {
        columns.try_emplace(target, npos);
    }
    // Stored rows hold the manifest's store columns; a frame holds its file's columns.
    const std::vector<std::string>& names =
        plan.stored ? manifest.store_columns : plan.frame.column_names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (const auto found = columns.find(names[i]); found != columns.end()) {
            found->second = i;
        }
    }
    bool complete = true;
    for (const std::string& feature : inputs) {
        const std::size_t position = columns.at(feature);
        if (position == npos) {
            complete = false;
            break;
        }
        plan.feature_positions.push_back(position);
    }
    for (const std::string& target : targets) {
        const std::size_t position = columns.at(target);
        if (position == npos) {
            complete = false;
            break;
        }
        plan.target_positions.push_back(position);
    }
    if (complete && !targets.empty()) {
        plan.bounds.target_rows = plan.stored
                                      ? plan.stored->row_count
                                      : plan.frame.columns[plan.target_positions[0]].size();
    }
    // Every window of the ticker fails with the same message, worded once here.
    if (!complete) {
        plan.bounds.column_problem = column_problem(manifest, names);
    }
    if (plan.stored) {
        plan.bounds.rows = plan.stored->row_count;
    } else {
        plan.bounds.rows = plan.frame.columns.empty() ? 0 : plan.frame.columns[0].size();
    }
    return {};
}

namespace {

// Writes the ticker's targets, rows x targets row-major floats, into `out`: each value read by
// `value(row, t)` and scaled in double by its target's scaler when there are any, then converted.
template <class Value>
void convert_targets(std::size_t rows, std::size_t n_targets,
                     const std::vector<PreparedScaler>& scalers, Value value, float* out) {
    if (scalers.empty()) {
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t t = 0; t < n_targets; ++t) {
                out[r * n_targets + t] = static_cast<float>(value(r, t));
            }
        }
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t t = 0; t < n_targets; ++t) {
            out[r * n_targets + t] = static_cast<float>(scalers[t].apply(value(r, t)));
        }
    }
}

} // namespace

Status prepare_ticker_buffers(TickerPlan& plan, const XColumns& x, std::size_t n_targets,
                              const CalendarSettings& calendar, bool keep_mapped) {
    // X's columns: the scaled features and known columns, then the calendar values.
    const std::size_t scaled_columns = x.scaled();
    const std::size_t width = x.width();
    if (plan.stored) {
        StoredRows& stored = *plan.stored;
        stored.feature_positions = plan.feature_positions;
        stored.scalers = plan.scalers;
        stored.target_positions = plan.target_positions;
        stored.target_scalers = plan.target_scalers;
        stored.calendar = calendar;
        if (keep_mapped) {
            return {};
        }
        // One pass over the mapped rows, each row scaled as the window copy would scale it,
        // a block's worth at a time: each block is checked against its checksum just before
        // its rows are scaled, while its bytes are still in the cache.
        const std::size_t rows = stored.row_count;
        plan.scaled.resize(rows * width);
        const std::size_t piece =
            std::max<std::size_t>(1, store_block_bytes / std::max<std::size_t>(
                                                             1, stored.columns * sizeof(double)));
        for (std::size_t first = 0; first < rows; first += piece) {
            const std::size_t count = std::min(piece, rows - first);
            VANTREL_RETURN_NOT_OK(stored_rows_problem(stored, first, count, true));
            if (width != 0) {
                scale_stored_rows(stored, first, count, plan.scaled.data() + first * width);
            }
        }
        // The bytes no row holds (the header's block, a file without rows) and the times.
        VANTREL_RETURN_NOT_OK(stored_content_problem(stored));
        if (n_targets != 0) {
            plan.targets.resize(rows * n_targets);
            const double* values = stored.values;
            const std::size_t columns = stored.columns;
            const std::size_t* positions = stored.target_positions.data();
            convert_targets(rows, n_targets, stored.target_scalers,
                            [&](std::size_t r, std::size_t t) {
                                return values[r * columns + positions[t]];
                            },
                            plan.targets.data());
        }
        plan.timestamps.assign(stored.times, stored.times + rows);
        plan.stored.reset();
        return {};
    }
    const std::size_t rows = plan.bounds.rows;
    plan.scaled.resize(rows * width);
    float* out = plan.scaled.data();
    for (std::size_t j = 0; j < scaled_columns; ++j) {
        const PreparedScaler scaler = plan.scalers[j];
        const double* column = plan.frame.columns[plan.feature_positions[j]].data();
        for (std::size_t r = 0; r < rows; ++r) {
            out[r * width + j] = static_cast<float>(scaler.apply(column[r]));
        }
    }
    if (!calendar.features.empty()) {
        const std::size_t timed = std::min(rows, plan.frame.timestamps.size());
        write_calendar_values(calendar,
                              std::span<const std::int64_t>(plan.frame.timestamps.data(), timed),
                              out + scaled_columns, width);
    }
    if (n_targets == 1 && plan.target_scalers.empty()) {
        const std::vector<double>& column = plan.frame.columns[plan.target_positions[0]];
        plan.targets.resize(column.size());
        std::transform(column.begin(), column.end(), plan.targets.begin(),
                       [](double v) { return static_cast<float>(v); });
    } else if (n_targets != 0) {
        const std::size_t target_rows = plan.frame.columns[plan.target_positions[0]].size();
        plan.targets.resize(target_rows * n_targets);
        std::vector<const double*> columns(n_targets);
        for (std::size_t t = 0; t < n_targets; ++t) {
            columns[t] = plan.frame.columns[plan.target_positions[t]].data();
        }
        convert_targets(target_rows, n_targets, plan.target_scalers,
                        [&](std::size_t r, std::size_t t) { return columns[t][r]; },
                        plan.targets.data());
    }
    plan.timestamps = std::move(plan.frame.timestamps);
    plan.frame = CsvFrame{};
    return {};
}

} // namespace vantrel::detail
