#pragma once

// Static covariates: per-ticker attributes beside the windows. A build given a static table
// (vantrel/static_table.hpp) records in the manifest how its columns are encoded, fitted on
// every row of the table (not only the tickers built, so that shard builds of one dataset agree),
// and each built ticker's own values as text. A load encodes them per ticker, optionally
// replacing the recorded values by those of a table given to the load:
//
// - a numeric column by the standard scaler fitted on the table's finite values (the mean and
//   the population standard deviation; a spread below 1e-12 divides by 1); a missing or
//   non-finite value becomes 0.0, the column's mean;
// - a text column by its sorted vocabulary: category k (from 0) has code k + 1, and code 0 is a
//   category the vocabulary lacks or a missing value.
//
// The encoded table holds one row per ticker; gather_static_covariates cuts one row per window
// from it by each window's ticker code.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vantrel/manifest.hpp"
#include "vantrel/static_table.hpp"
#include "vantrel/status.hpp"

namespace vantrel {

/// Encoded static covariates: `rows` rows of real values and category codes, with the names and
/// vocabularies that say what they are.
struct StaticCovariates {
    std::vector<std::string> real_columns;
    std::vector<std::string> categorical_columns;
    /// Per categorical column: its categories in byte order; code k + 1 is category k.
    std::vector<std::vector<std::string>> vocabularies;
    std::int64_t rows = 0;
    /// rows x real_columns.size() scaled values, row-major.
    std::vector<float> real;
    /// rows x categorical_columns.size() codes, row-major.
    std::vector<std::int32_t> codes;
};

/// The code of a category the vocabulary lacks, and of a missing value.
inline constexpr std::int32_t unknown_category = 0;

/// Whether the manifest records static covariates.
bool has_static_covariates(const ManifestContent& manifest);

/// Values for the tickers a static table lacks, by column, as text (numbers in any form
/// parse_static_number reads).
using StaticDefaults = std::map<std::string, std::string>;

/// Checks that every ticker of `tickers` has a row in `table`, or that `defaults` is given;
/// checks the defaults' columns and numbers. InvalidArgument naming the tickers or the column.
Status check_static_coverage(const StaticTable& table, const std::vector<std::string>& tickers,
                             const StaticDefaults* defaults);

/// Records in `manifest` the encoding of `table`'s columns fitted on all of its rows (the
/// static_* fields), leaving the tickers alone.
void fit_static_settings(ManifestContent& manifest, const StaticTable& table);

/// fit_static_settings, then each ticker's static_values from its row, or from `defaults` for a
/// ticker without one. Fails as check_static_coverage does.
Status attach_static_covariates(ManifestContent& manifest, const StaticTable& table,
                                const StaticDefaults* defaults);

/// The encoded static covariates of `tickers` (one row each, in that order, each in the
/// manifest), from their recorded values, or from their row of `replacement` when it has one.
/// A replacement must hold every static column of the manifest (other columns are ignored).
/// Fails with InvalidArgument for a replacement without a column, and for a value of a numeric
/// column that is not a number.
Result<StaticCovariates> encode_static_covariates(const ManifestContent& manifest,
                                                  const std::vector<std::string>& tickers,
                                                  const StaticTable* replacement = nullptr);

/// One row of `table` per entry of `rows` (each below table.rows): the rows of windows whose
/// ticker codes are `rows`.
StaticCovariates gather_static_covariates(const StaticCovariates& table,
                                          const std::uint32_t* rows, std::size_t n);

/// The values of gather_static_covariates alone, written to `real` (n x real columns) and
/// `codes` (n x categorical columns), without copying names and vocabularies.
void gather_static_values(const StaticCovariates& table, const std::uint32_t* rows,
                          std::size_t n, float* real, std::int32_t* codes);

} // namespace vantrel
