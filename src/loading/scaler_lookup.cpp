/*
 * Looks up the fitted scaler for one feature of one ticker. The ticker index gives the ticker's
 * position in ticker_stats, that ticker's feature entries are searched, and the matching
 * parameters are checked against the manifest before a FittedScaler is built from them. The path
 * overload reads the manifest file first, then does the same lookup on its content.
 */
#include "vantrel/dataset.hpp"

#include <utility>

#include "vantrel_internal/load_checks.hpp"

namespace vantrel {

Result<FittedScaler> get_feature_scaler(const ManifestContent& manifest, const std::string& ticker,
                                        const std::string& feature) {
    const auto found = manifest.ticker_index.find(ticker);
    // A position left stale by a later change of ticker_stats counts as an absent ticker.
    if (found == manifest.ticker_index.end() || found->second >= manifest.ticker_stats.size()) {
        return Result<FittedScaler>::failure(ErrorCode::InvalidArgument,
                                             "Ticker not found in manifest: " + ticker);
    }
    const TickerStats& stats = manifest.ticker_stats[static_cast<std::size_t>(found->second)];
    // The first entry whose feature matches decides, so a later entry for the same feature is
    // never consulted.
    for (const FeatureScalerParams& entry : stats.feature_scalers) {
        if (entry.feature == feature) {
            // A matching entry whose parameters fail this check is an error rather than skipped,
            // so the search ends here.
            if (Status problem = detail::mapped_kind_problem(manifest, ticker, feature,
                                                             entry.params);
                !problem.ok()) {
                return Result<FittedScaler>::failure(std::move(problem));
            }
            return Result<FittedScaler>::success(FittedScaler(entry.params));
        }
    }
    // Reached both when the ticker has no scaler entries and when none of them names the feature.
    return Result<FittedScaler>::failure(ErrorCode::InvalidArgument,
                                         "Scaler parameters not found for feature '" + feature +
                                         "' in ticker " + ticker);
}

Result<FittedScaler> get_feature_scaler(const std::filesystem::path& manifest_path,
                                        const std::string& ticker, const std::string& feature) {
    VANTREL_ASSIGN_OR_RETURN(Manifest read, Manifest::read_from_file(manifest_path));
    // Each call reads and parses the whole manifest file again, so many lookups are cheaper
    // through the content overload.
    return get_feature_scaler(read.content, ticker, feature);
}

} // namespace vantrel
