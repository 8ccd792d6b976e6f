#include "vantrel/catalog.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vantrel/listing.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/ticker_name.hpp"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// `text` with every byte outside printable ASCII, and the backslash, written as \xhh.
std::string escaped_bytes(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

} // namespace

bool Catalog::discover(std::string& error) {
    Status found = discover();
    if (!found.ok()) {
        error = std::move(found.message);
    }
    return found.ok();
}

Status Catalog::discover() {
    std::error_code ec;
    if (!fs::is_directory(fs::status(config_.input_dir, ec))) {
        return Status::failure(ErrorCode::NotFound,
                               "Input directory does not exist or is not a directory: " +
                                   config_.input_dir.string());
    }
    work_items_.clear();
    ignored_files_.clear();
    // The system's refusal to list the directory or to look at a file names what it refused.
    const auto refused = [&](const fs::path& path, const std::error_code& why) {
        work_items_.clear();
        return Status::failure(ErrorCode::IO,
                               "Cannot read " + path.string() + ": " + why.message());
    };
    // What the directory holds cannot make a dataset.
    const auto unusable = [&](std::string message) {
        work_items_.clear();
        return Status::failure(ErrorCode::InputFormat, std::move(message));
    };
    fs::directory_iterator listing(config_.input_dir, ec);
    if (ec) return refused(config_.input_dir, ec);

    // The listing's order is the file system's: sorted by name, every machine sees the same
    // entries in the same order, and so the same messages.
    std::vector<fs::directory_entry> entries;
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        if (ec) return refused(config_.input_dir, ec);
        entries.push_back(*listing);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                  return a.path().filename().native() < b.path().filename().native();
              });

    // Two files naming the same ticker would write the same window file from two tasks.
    std::unordered_map<std::string, std::size_t> seen;
    for (const fs::directory_entry& entry : entries) {
        // A ticker file is a regular file named <ticker>.csv or <ticker>.csv.gz, in any case.
        // A link to nothing is no file; one whose status the system refuses (a loop of
        // symbolic links) cannot be read either, and a ticker's name says it was meant to be.
        const fs::file_status status = entry.status(ec);
        if (ec && status.type() != fs::file_type::not_found &&
            !ticker_of_input_file(entry.path()).empty()) {
            return refused(entry.path(), ec);
        }
        std::string ticker =
            fs::is_regular_file(status) ? ticker_of_input_file(entry.path()) : std::string();
        if (ticker.empty()) {
            // The build's own output directory inside the input directory is no stray entry.
            if (!entry.is_directory(ec) || !fs::equivalent(entry.path(), config_.output_dir, ec)) {
                ignored_files_.push_back(entry.path().filename().string());
            }
            continue;
        }
        // The manifest is JSON, which holds UTF-8 only: refused here, before anything is
        // written, rather than by the manifest's writer once every ticker has been built.
        if (!is_utf8(entry.path().filename().native())) {
            return unusable("Input file name is not UTF-8: " +
                            escaped_bytes(entry.path().native()));
        }
        // "a.csv" and "A.csv", or "A.csv" and "A.csv.gz": the build cannot tell which is meant.
        const auto [it, inserted] = seen.emplace(ticker, work_items_.size());
        if (!inserted) {
            return unusable(
                duplicate_ticker_message(ticker, work_items_[it->second].csv_path, entry.path()));
        }
        fs::path output_dir = output_dir_for_ticker(ticker);
        work_items_.push_back(WorkItem{std::move(ticker), entry.path(), std::move(output_dir)});
    }

    if (work_items_.empty()) {
        return unusable("No CSV files found in input directory: " + config_.input_dir.string());
    }
    // Tickers in name order, as a build from tables takes them: the order of the work, of the
    // manifest's tickers and so of every load does not depend on the file names' case or
    // extension.
    std::sort(work_items_.begin(), work_items_.end(),
              [](const WorkItem& a, const WorkItem& b) { return a.ticker < b.ticker; });
    return {};
}

Status Catalog::use_tickers(const std::vector<std::string>& tickers) {
    work_items_.clear();
    ignored_files_.clear();
    if (tickers.empty()) {
        return Status::failure(ErrorCode::InvalidArgument, "No tickers in the tables given");
    }
    std::unordered_set<std::string> seen;
    for (const std::string& ticker : tickers) {
        // Two frames of one ticker would write the same window file from two tasks.
        if (!seen.insert(ticker).second) {
            work_items_.clear();
            return Status::failure(ErrorCode::InvalidArgument,
                                   "Duplicate ticker " + ticker + " in the tables given");
        }
        work_items_.push_back(WorkItem{ticker, fs::path(), output_dir_for_ticker(ticker)});
    }
    return {};
}

void Catalog::drop_items(const std::vector<bool>& drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < work_items_.size(); ++i) {
        if (i < drop.size() && drop[i]) {
            continue;
        }
        if (kept != i) {
            work_items_[kept] = std::move(work_items_[i]);
            if (i < ticker_stats_.size()) {
                ticker_stats_[kept] = std::move(ticker_stats_[i]);
            }
        }
        ++kept;
    }
    work_items_.resize(kept);
    if (ticker_stats_.size() > kept) {
        ticker_stats_.resize(kept);
    }
}

Status Catalog::select_tickers(const std::vector<std::string>& tickers) {
    if (tickers.empty()) {
        return Status::failure(ErrorCode::InvalidArgument, "The list of tickers to build is empty");
    }
    const std::unordered_set<std::string> wanted(tickers.begin(), tickers.end());
    std::unordered_set<std::string> found;
    found.reserve(wanted.size());
    for (const WorkItem& item : work_items_) {
        if (wanted.count(item.ticker) != 0) {
            found.insert(item.ticker);
        }
    }
    if (found.size() != wanted.size()) {
        std::vector<std::string> missing;
        for (const std::string& ticker : wanted) {
            if (found.count(ticker) == 0) {
                missing.push_back(ticker);
            }
        }
        std::sort(missing.begin(), missing.end());
        return Status::failure(ErrorCode::InvalidArgument,
                               "Tickers not found in the input directory: " +
                                   listed_for_message(missing));
    }
    std::erase_if(work_items_,
                  [&wanted](const WorkItem& item) { return wanted.count(item.ticker) == 0; });
    return {};
}

std::string Catalog::normalize_ticker(const fs::path& file) { return ticker_name_of_file(file); }

fs::path Catalog::output_dir_for_ticker(const std::string& /*ticker*/) const {
    return config_.output_dir;
}

fs::path Catalog::combined_output_dir() const { return config_.output_dir / "combined"; }

void Catalog::prepare_stats_slots(std::uint64_t count) {
    ticker_stats_.resize(static_cast<std::size_t>(count));
}

void Catalog::record_ticker_stats_at(std::uint64_t index, TickerStats stats) {
    ticker_stats_[static_cast<std::size_t>(index)] = std::move(stats);
}

void Catalog::record_ticker_stats(const TickerStats& stats) { ticker_stats_.push_back(stats); }

std::uint64_t Catalog::total_windows_created() const {
    return sum_ticker_stats(ticker_stats_).windows_created;
}

std::uint64_t Catalog::total_rows_processed() const {
    return sum_ticker_stats(ticker_stats_).processed_rows;
}

// The manifest's members that take a catalog live with the catalog: the manifest layer only
// knows the plain statistics records.
Manifest::Manifest(const DatasetConfig& config, const Catalog& catalog) {
    populate(config, catalog);
}

void Manifest::populate(const DatasetConfig& config, const Catalog& catalog) {
    populate(config, catalog.ticker_stats(), catalog.work_items().size());
}

} // namespace vantrel
