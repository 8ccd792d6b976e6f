/*
 * Turns a table of per-ticker static values into model inputs. fit_static_settings records the
 * mean and standard deviation of each numeric column, and the sorted vocabulary of each text
 * column, in the manifest. attach_static_covariates checks coverage, then fits these settings and
 * stores each ticker's values as text, taken from its table row or from the defaults.
 * encode_static_covariates turns stored or replacement values into standard-scaled floats and
 * 1-based category codes, row-major by ticker. The gather functions copy chosen encoded rows, so
 * they need a table that has already been encoded.
 */
#include "vantrel/static_covariates.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantrel/listing.hpp"
#include "vantrel/scaling.hpp"

namespace vantrel {

namespace {

// Row of each ticker of `table`.
std::unordered_map<std::string_view, std::size_t> rows_by_ticker(const StaticTable& table) {
    // The keys are views into table.tickers, so the map must not outlive `table`. If a ticker is
    // repeated, emplace keeps its first row.
    std::unordered_map<std::string_view, std::size_t> rows;
    rows.reserve(table.tickers.size());
    for (std::size_t r = 0; r < table.tickers.size(); ++r) {
        rows.emplace(table.tickers[r], r);
    }
    return rows;
}

// The values of row `row` of `table` by column, empty cells left out.
std::map<std::string, std::string> row_values(const StaticTable& table, std::size_t row) {
    std::map<std::string, std::string> values;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        // Empty cells are left out so that a later lookup treats them as missing, not as the empty
        // string.
        if (const std::string& cell = table.cell(row, c); !cell.empty()) {
            values.emplace(table.columns[c], cell);
        }
    }
    return values;
}

// The manifest's standard scaler of real column `c`.
PreparedScaler real_scaler(const ManifestContent& manifest, std::size_t c) {
    // Precondition: `c` is below the size of static_real_mean and static_real_std;
    // encode_static_covariates checks this before calling.
    ScalerParams params;
    params.kind = ScalerKind::Standard;
    params.stats.mean = manifest.static_real_mean[c];
    params.stats.std = manifest.static_real_std[c];
    return prepare_scaler(params);
}

} // namespace

bool has_static_covariates(const ManifestContent& manifest) {
    return !manifest.static_real_columns.empty() || !manifest.static_categorical_columns.empty();
}

Status check_static_coverage(const StaticTable& table, const std::vector<std::string>& tickers,
                             const StaticDefaults* defaults) {
    // With defaults, a ticker absent from the table is built from them, so ticker coverage is not
    // checked. Instead, every default must name a table column, and a non-empty default for a
    // numeric column must parse.
    if (defaults != nullptr) {
        for (const auto& [column, value] : *defaults) {
            const auto at = std::find(table.columns.begin(), table.columns.end(), column);
            if (at == table.columns.end()) {
                return Status::failure(ErrorCode::InvalidArgument,
                                       "static_default names column '" + column +
                                           "', which the static table lacks");
            }
            double number = 0;
            if (table.numeric[static_cast<std::size_t>(at - table.columns.begin())] != 0 &&
                !value.empty() && !parse_static_number(value, number)) {
                return Status::failure(ErrorCode::InvalidArgument,
                                       "static_default for numeric column '" + column +
                                           "' is not a number: '" + value + "'");
            }
        }
        return Status{};
    }
    // Without defaults, every ticker must have a row, and all missing tickers are reported
    // together.
    const auto rows = rows_by_ticker(table);
    std::vector<std::string> missing;
    for (const std::string& ticker : tickers) {
        if (!rows.contains(ticker)) {
            missing.push_back(ticker);
        }
    }
    if (!missing.empty()) {
        return Status::failure(ErrorCode::InvalidArgument,
                               "Tickers missing from the static table (give static_default to "
                               "build them with default values): " +
                                   listed_for_message(missing));
    }
    return Status{};
}

void fit_static_settings(ManifestContent& manifest, const StaticTable& table) {
    // Clearing first makes a refit replace earlier settings rather than append to them.
    manifest.static_real_columns.clear();
    manifest.static_real_mean.clear();
    manifest.static_real_std.clear();
    manifest.static_categorical_columns.clear();
    manifest.static_vocabularies.clear();
    std::vector<double> values;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        const std::string& name = table.columns[c];
        if (table.numeric[c] != 0) {
            values.clear();
            for (std::size_t r = 0; r < table.tickers.size(); ++r) {
                double value = 0;
                // Empty, unparseable or non-finite cells are left out of the statistics.
                if (parse_static_number(table.cell(r, c), value) && std::isfinite(value)) {
                    values.push_back(value);
                }
            }
            const ColumnStats stats = compute_column_stats(values);
            manifest.static_real_columns.push_back(name);
            // A numeric column with no usable value gets mean 0 and std 1, so its scaler still has
            // defined parameters.
            manifest.static_real_mean.push_back(values.empty() ? 0.0 : stats.mean);
            manifest.static_real_std.push_back(values.empty() ? 1.0 : stats.std);
        } else {
            // std::set drops duplicates and sorts. Encoding depends on the sorted vocabulary
            // because it uses lower_bound. For example, cells "b", "a", "b" and "" give the
            // vocabulary ["a","b"].
            std::set<std::string> categories;
            for (std::size_t r = 0; r < table.tickers.size(); ++r) {
                if (const std::string& cell = table.cell(r, c); !cell.empty()) {
                    categories.insert(cell);
                }
            }
            manifest.static_categorical_columns.push_back(name);
            manifest.static_vocabularies[name].assign(categories.begin(), categories.end());
        }
    }
}

Status attach_static_covariates(ManifestContent& manifest, const StaticTable& table,
                                const StaticDefaults* defaults) {
    std::vector<std::string> tickers;
    tickers.reserve(manifest.ticker_stats.size());
    for (const TickerStats& stats : manifest.ticker_stats) {
        tickers.push_back(stats.ticker);
    }
    // Coverage is checked before fitting, so a failure leaves the manifest unchanged.
    if (Status covered = check_static_coverage(table, tickers, defaults); !covered.ok()) {
        return covered;
    }
    fit_static_settings(manifest, table);
    const auto rows = rows_by_ticker(table);
    for (TickerStats& stats : manifest.ticker_stats) {
        // A ticker with no table row can only occur when defaults were given, since the coverage
        // check fails otherwise, so dereferencing `defaults` below is reached only with a non-null
        // pointer.
        if (const auto found = rows.find(stats.ticker); found != rows.end()) {
            stats.static_values = row_values(table, found->second);
            continue;
        }
        stats.static_values.clear();
        for (const auto& [column, value] : *defaults) {
            double number = 0;
            const bool numeric = std::find(manifest.static_real_columns.begin(),
                                           manifest.static_real_columns.end(),
                                           column) != manifest.static_real_columns.end();
            // An empty default leaves the column absent for this ticker, which encoding reads as
            // missing.
            if (value.empty()) {
                continue;
            }
            // A numeric default is stored in its normalized number text. A default that does not
            // parse is kept as given.
            stats.static_values[column] =
                numeric && parse_static_number(value, number) ? static_number_text(number) : value;
        }
    }
    return Status{};
}

Result<StaticCovariates> encode_static_covariates(const ManifestContent& manifest,
                                                  const std::vector<std::string>& tickers,
                                                  const StaticTable* replacement) {
    using R = Result<StaticCovariates>;
    StaticCovariates out;
    out.real_columns = manifest.static_real_columns;
    out.categorical_columns = manifest.static_categorical_columns;
    const std::size_t n_real = out.real_columns.size();
    const std::size_t n_cat = out.categorical_columns.size();
    // Each real column needs one mean and one std. Otherwise real_scaler would index past the end.
    if (manifest.static_real_mean.size() != n_real || manifest.static_real_std.size() != n_real) {
        return R::failure(ErrorCode::InconsistentDataset,
                          "The manifest's static scaler does not match its static columns");
    }
    out.vocabularies.reserve(n_cat);
    for (const std::string& column : out.categorical_columns) {
        const auto found = manifest.static_vocabularies.find(column);
        // A column with no stored vocabulary gets an empty one, so each of its values encodes as
        // unknown_category.
        out.vocabularies.push_back(found != manifest.static_vocabularies.end()
                                       ? found->second
                                       : std::vector<std::string>{});
    }
    // Where each static column lies in the replacement's columns.
    std::vector<std::size_t> real_at(n_real);
    // These positions are filled only when a replacement is given, and are read only for tickers
    // found in it.
    std::vector<std::size_t> cat_at(n_cat);
    std::unordered_map<std::string_view, std::size_t> replaced;
    if (replacement != nullptr) {
        const auto column_of = [&](const std::string& name, std::size_t& at) {
            const auto it =
                std::find(replacement->columns.begin(), replacement->columns.end(), name);
            at = static_cast<std::size_t>(it - replacement->columns.begin());
            return it != replacement->columns.end();
        };
        // A single index walks real columns, then categorical ones. With 2 real columns and 1
        // categorical, c = 2 selects categorical column 0 and writes cat_at[0].
        for (std::size_t c = 0; c < n_real + n_cat; ++c) {
            const std::string& name =
                c < n_real ? out.real_columns[c] : out.categorical_columns[c - n_real];
            if (!column_of(name, c < n_real ? real_at[c] : cat_at[c - n_real])) {
                return R::failure(ErrorCode::InvalidArgument,
                                  "The static table lacks the dataset's static column '" + name +
                                      "'");
            }
        }
        // The keys view replacement->tickers, so the replacement must outlive this function.
        replaced = rows_by_ticker(*replacement);
    }
    std::vector<PreparedScaler> scalers;
    scalers.reserve(n_real);
    for (std::size_t c = 0; c < n_real; ++c) {
        scalers.push_back(real_scaler(manifest, c));
    }
    // Both arrays are row-major: ticker t, column c is at t * n_real + c for real values and t *
    // n_cat + c for codes.
    out.rows = static_cast<std::int64_t>(tickers.size());
    out.real.resize(tickers.size() * n_real);
    out.codes.resize(tickers.size() * n_cat);
    // Static storage lets value_of return a reference to an empty string that stays valid after
    // the lambda returns.
    static const std::string none;
    for (std::size_t t = 0; t < tickers.size(); ++t) {
        // A ticker found in the replacement takes its row there. Otherwise its values come from
        // the manifest, and a ticker known to neither gets every value missing.
        const TickerStats* stats = manifest.find_stats(tickers[t]);
        const auto row = replaced.find(tickers[t]);
        const bool from_replacement = row != replaced.end();
        // The text of column `name` (at `at` in the replacement) for this ticker.
        const auto value_of = [&](const std::string& name, std::size_t at) -> const std::string& {
            if (from_replacement) {
                return replacement->cell(row->second, at);
            }
            if (stats == nullptr) {
                return none;
            }
            const auto found = stats->static_values.find(name);
            return found != stats->static_values.end() ? found->second : none;
        };
        for (std::size_t c = 0; c < n_real; ++c) {
            const std::string& text = value_of(out.real_columns[c], real_at[c]);
            // NaN stays in place when the text is empty, which sends the value to the 0.0F branch
            // below.
            double value = std::nan("");
            if (!text.empty() && !parse_static_number(text, value)) {
                return R::failure(ErrorCode::InvalidArgument,
                                  "Static column '" + out.real_columns[c] + "' of ticker '" +
                                      tickers[t] + "' is not a number: '" + text + "'");
            }
            // A missing value takes the column's mean, which scales to 0.
            out.real[t * n_real + c] =
                std::isfinite(value) ? static_cast<float>(scalers[c].apply(value)) : 0.0F;
        }
        for (std::size_t c = 0; c < n_cat; ++c) {
            const std::string& text = value_of(out.categorical_columns[c], cat_at[c]);
            const std::vector<std::string>& vocabulary = out.vocabularies[c];
            // Codes are 1-based positions in the sorted vocabulary. With ["a","b"], "b" gives 2,
            // while "c" or an empty text gives unknown_category.
            const auto found = std::lower_bound(vocabulary.begin(), vocabulary.end(), text);
            out.codes[t * n_cat + c] =
                !text.empty() && found != vocabulary.end() && *found == text
                    ? static_cast<std::int32_t>(found - vocabulary.begin()) + 1
                    : unknown_category;
        }
    }
    return R::success(std::move(out));
}

// Precondition: each rows[i] is below table.rows. `real` holds n * n_real floats and `codes` holds
// n * n_cat codes. Output row i is a copy of input row rows[i].
void gather_static_values(const StaticCovariates& table, const std::uint32_t* rows,
                          std::size_t n, float* real, std::int32_t* codes) {
    const std::size_t n_real = table.real_columns.size();
    const std::size_t n_cat = table.categorical_columns.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t row = rows[i];
        // The copy is skipped for zero-width rows, whose vector data pointer may be null.
        if (n_real != 0) {
            std::memcpy(real + i * n_real, table.real.data() + row * n_real,
                        n_real * sizeof(float));
        }
        if (n_cat != 0) {
            std::memcpy(codes + i * n_cat, table.codes.data() + row * n_cat,
                        n_cat * sizeof(std::int32_t));
        }
    }
}

// Column names and vocabularies are copied so the gathered codes can still be read. Only the
// values are subset.
StaticCovariates gather_static_covariates(const StaticCovariates& table,
                                          const std::uint32_t* rows, std::size_t n) {
    StaticCovariates out;
    out.real_columns = table.real_columns;
    out.categorical_columns = table.categorical_columns;
    out.vocabularies = table.vocabularies;
    out.rows = static_cast<std::int64_t>(n);
    out.real.resize(n * table.real_columns.size());
    out.codes.resize(n * table.categorical_columns.size());
    gather_static_values(table, rows, n, out.real.data(), out.codes.data());
    return out;
}

} // namespace vantrel
