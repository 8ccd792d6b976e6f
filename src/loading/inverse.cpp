// Scaled window values mapped back to raw units, by each window's own ticker's scalers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel/dataset.hpp"
#include "vantrel/window_dataset.hpp"

namespace vantrel {

namespace {

Status invalid(std::string message) {
    return Status::failure(ErrorCode::InvalidArgument, std::move(message));
}

// The first entry of `index` outside [0, count), as a failure; ok when there is none.
Status index_problem(const std::int64_t* index, std::size_t n, std::int64_t count) {
    if (index == nullptr) {
        return static_cast<std::uint64_t>(n) == static_cast<std::uint64_t>(count)
                   ? Status{}
                   : invalid("Values for " + std::to_string(n) + " windows without an index; the "
                             "dataset has " + std::to_string(count) + " windows");
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (index[k] < 0 || index[k] >= count) {
            return invalid("Window index " + std::to_string(index[k]) + " is out of range for " +
                           std::to_string(count) + " windows");
        }
    }
    return {};
}

// Unscales window after window in place: window k's `steps` x `columns` values by the scalers
// `scalers_of(k)` gives (one per leading column: the calendar values after the scaled columns
// were never scaled; none leaves the window as it is).
template <class ScalersOf>
void unscale_windows(std::size_t n, std::size_t steps, std::size_t columns, double* values,
                     ScalersOf scalers_of) {
    const std::size_t window_values = steps * columns;
    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<PreparedScaler>* scalers = scalers_of(k);
        if (scalers == nullptr || scalers->empty()) {
            continue;
        }
        const PreparedScaler* by_column = scalers->data();
        const std::size_t scaled = std::min(columns, scalers->size());
        double* window = values + k * window_values;
        for (std::size_t s = 0; s < steps; ++s) {
            double* row = window + s * columns;
            for (std::size_t c = 0; c < scaled; ++c) {
                row[c] = by_column[c].inverse(row[c]);
            }
        }
    }
}

// The scalers of `part` in `scalers`.
const std::vector<PreparedScaler>& part_of(const TickerScalers& scalers, ScaledValues part) {
    return part == ScaledValues::Features ? scalers.features : scalers.targets;
}

// Whether `scalers` unscale `columns` values of `part`: one scaler per column (per leading
// column of features followed by calendar values), or none for targets held raw, which stay as
// they are.
bool fits(const std::vector<PreparedScaler>& scalers, ScaledValues part, std::size_t columns) {
    if (part == ScaledValues::Features) {
        return scalers.size() <= columns && (scalers.size() != 0 || columns == 0);
    }
    return scalers.size() == columns || scalers.empty();
}

} // namespace

Status inverse_scale(const Dataset& dataset, ScaledValues part, const std::int64_t* index,
                     std::size_t n, std::size_t steps, double* values) {
    const std::size_t columns = static_cast<std::size_t>(
        part == ScaledValues::Features ? dataset.X.dim2 : dataset.Y.dim2);
    if (part == ScaledValues::Targets && columns == 0) {
        return invalid("The dataset has no target column");
    }
    if (Status problem = index_problem(index, n, static_cast<std::int64_t>(dataset.meta.size()));
        !problem.ok()) {
        return problem;
    }
    std::unordered_map<std::string_view, const TickerScalers*> by_ticker;
    by_ticker.reserve(dataset.scalers.size());
    for (const TickerScalers& scalers : dataset.scalers) {
        by_ticker.try_emplace(scalers.ticker, &scalers);
    }
    // Each window's scalers, looked up once per run of windows of one ticker: a load keeps a
    // ticker's windows together.
    std::vector<const std::vector<PreparedScaler>*> window_scalers(n);
    const std::string* previous = nullptr;
    const std::vector<PreparedScaler>* previous_scalers = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
        const std::string& ticker =
            dataset.meta[static_cast<std::size_t>(index != nullptr ? index[k]
                                                                   : static_cast<std::int64_t>(k))]
                .ticker;
        if (previous == nullptr || ticker != *previous) {
            const auto found = by_ticker.find(ticker);
            if (found == by_ticker.end() || !fits(part_of(*found->second, part), part, columns)) {
                return invalid("The dataset holds no " +
                               std::string(part == ScaledValues::Features ? "feature" : "target") +
                               " scalers for ticker " + ticker);
            }
            previous = &ticker;
            previous_scalers = &part_of(*found->second, part);
        }
        window_scalers[k] = previous_scalers;
    }
    unscale_windows(n, steps, columns, values, [&](std::size_t k) { return window_scalers[k]; });
    return {};
}

Status WindowDataset::inverse_scale(ScaledValues part, const std::int64_t* index, std::size_t n,
                                    std::size_t steps, double* values) const {
    const std::size_t columns = static_cast<std::size_t>(
        part == ScaledValues::Features ? shape_.n_features : shape_.n_targets);
    if (part == ScaledValues::Targets && columns == 0) {
        return invalid("The dataset has no target column");
    }
    if (Status problem = index_problem(index, n, size()); !problem.ok()) {
        return problem;
    }
    for (const TickerRows& rows : tickers_) {
        const std::vector<PreparedScaler>& scalers =
            part == ScaledValues::Features ? rows.feature_scalers : rows.target_scalers;
        if (!fits(scalers, part, columns)) {
            return invalid("The dataset holds no " +
                           std::string(part == ScaledValues::Features ? "feature" : "target") +
                           " scalers for ticker " + rows.ticker);
        }
    }
    unscale_windows(n, steps, columns, values, [&](std::size_t k) {
        const std::size_t window =
            index != nullptr ? static_cast<std::size_t>(index[k]) : k;
        const TickerRows& rows = tickers_[index_.ticker[window]];
        return part == ScaledValues::Features ? &rows.feature_scalers : &rows.target_scalers;
    });
    return {};
}

} // namespace vantrel
