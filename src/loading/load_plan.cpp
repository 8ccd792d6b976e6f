/*
 * Thin entry points onto load sessions: each opens a session from a manifest path or content and
 * returns the manifest it settled on, or builds a session borrowing the caller's manifest to reuse
 * its ticker-table check or staged window load.
 */
#include "vantrel_internal/load_plan.hpp"

#include <utility>

namespace vantrel::detail {

Result<ManifestContent> read_manifest_to_load(
    const std::filesystem::path& manifest_path,
    const std::optional<std::vector<std::string>>& tickers,
    std::vector<std::string>* ticker_table) {
    VANTREL_ASSIGN_OR_RETURN(LoadSession session, open_load_session(manifest_path, tickers));
    if (ticker_table != nullptr) {
        *ticker_table = std::move(session.ticker_table);
    }
    // Opening by path always fills owned, so this dereference holds.
    return Result<ManifestContent>::success(std::move(*session.owned));
}

Result<std::vector<std::string>> load_ticker_table(const std::vector<std::string>* given,
                                                   std::vector<std::string> own,
                                                   const ManifestContent& loaded) {
    LoadSession session;
    session.given = &loaded;
    // With given null the result is `own`; otherwise given is checked against loaded and returned.
    session.ticker_table = std::move(own);
    return session_code_table(session, given);
}

Result<std::optional<ManifestContent>> manifest_to_load(
    const ManifestContent& manifest, const std::optional<std::vector<std::string>>& tickers) {
    VANTREL_ASSIGN_OR_RETURN(LoadSession session, open_load_session(manifest, tickers));
    // owned stays empty unless tickers were restricted or directories changed, so nullopt means
    // the given manifest stands.
    return Result<std::optional<ManifestContent>>::success(std::move(session.owned));
}

Result<LoadedWindows> load_windows(const ManifestContent& manifest, const LoadOptions& options,
                                   RunWatch& watch, LoadProfile* profile,
                                   StoredRowUse stored_use) {
    LoadSession session;
    // Borrowing skips ticker restriction and directory finding; `manifest` must outlive the load.
    session.given = &manifest;
    return load_windows(session, options, watch, profile, stored_use);
}

} // namespace vantrel::detail
