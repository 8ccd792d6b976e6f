#include "vantrel/verify.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vantrel_internal/load_session.hpp"

namespace vantrel {

namespace {

// A load's check stage with every problem collected: the options' problem, then the session's
// failure to open (by path, a commit a stopped build left is finished first and a journal no
// build wrote refused, with the load's message), or every problem of its checks.
template <class Source>
std::vector<std::string> verify_source(const Source& source, const LoadOptions& options) {
    std::vector<std::string> problems;
    if (Status problem = options.Validate(); !problem.ok()) {
        problems.push_back(std::move(problem.message));
    }
    Result<detail::LoadSession> session = detail::open_load_session(source, options.tickers);
    if (!session.is_ok()) {
        problems.push_back(std::move(session.status.message));
        return problems;
    }
    for (std::string& problem : detail::check_every(*session.value, options)) {
        problems.push_back(std::move(problem));
    }
    return problems;
}

LoadOptions threads_only(unsigned thread_count) {
    LoadOptions options;
    options.thread_count = thread_count;
    return options;
}

} // namespace

std::vector<std::string> verify_dataset(const ManifestContent& manifest,
                                        const LoadOptions& options) {
    return verify_source(manifest, options);
}

std::vector<std::string> verify_dataset(const std::filesystem::path& manifest_path,
                                        const LoadOptions& options) {
    return verify_source(manifest_path, options);
}

std::vector<std::string> verify_dataset(const ManifestContent& manifest, unsigned thread_count) {
    return verify_dataset(manifest, threads_only(thread_count));
}

std::vector<std::string> verify_dataset(const std::filesystem::path& manifest_path,
                                        unsigned thread_count) {
    return verify_dataset(manifest_path, threads_only(thread_count));
}

} // namespace vantrel
