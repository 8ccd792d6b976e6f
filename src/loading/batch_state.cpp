/*
 * Records where a batch iteration stands and decides whether a saved record may continue against a
 * dataset. batch_state copies the dataset's load settings and the batch options into a BatchState,
 * and turns a count of consumed rank batches into an epoch position. resume_options compares a
 * saved state with the dataset and the options asked now, refusing with a message about the first
 * difference found. Otherwise it returns the asked options with the saved seed, the saved position
 * as start and, unless a shard was given, the saved rank and world size. The name helpers turn a
 * Permutation into its text form and back.
 */
#include "vantrel/batch_state.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <utility>

namespace vantrel {

// Any value other than Keyed is named fisher-yates, so both names read back through
// permutation_from_name.
const char* permutation_name(Permutation permutation) {
    return permutation == Permutation::Keyed ? "keyed" : "fisher-yates";
}

// Wraps permutation_from_name in a Result: an unknown name becomes an InvalidArgument failure that
// quotes it.
Result<Permutation> permutation_named(const std::string& name) {
    if (const std::optional<Permutation> known = permutation_from_name(name)) {
        return Result<Permutation>::success(*known);
    }
    return Status::failure(ErrorCode::InvalidArgument,
                           "permutation must be 'keyed' or 'fisher-yates', got '" + name + "'");
}

// Matching is exact and case-sensitive, so 'Keyed' or ' keyed' gives nullopt.
std::optional<Permutation> permutation_from_name(const std::string& name) {
    if (name == "fisher-yates") {
        return Permutation::FisherYates;
    }
    if (name == "keyed") {
        return Permutation::Keyed;
    }
    return std::nullopt;
}

namespace {

// The fingerprint states saved before they recorded their load had: the whole manifest's text,
// directories included, in one hash with the load's settings. Such a state continues as long as
// its dataset has not moved.
std::string fingerprint_without_load(const WindowDataset& dataset) {
    // The manifest is rebuilt from the source's content alone, so its JSON text hashes as the
    // older states hashed it.
    Manifest manifest;
    manifest.content = dataset.source().manifest;
    return detail::dataset_fingerprint(manifest.to_json(), dataset.source(), dataset.size());
}

// How a load was opened, for a message: "with seed 7", "without a seed", ...
std::string seed_text(std::uint64_t seed, bool drawn) {
    return drawn ? "without a seed" : "with seed " + std::to_string(seed);
}

// Shortest form that reads back as the same double, e.g. 0.5 rather than to_string's 0.500000;
// to_string is used only if to_chars fails.
std::string number_text(double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

std::string time_range_text(const std::optional<TimeRange>& range) {
    if (!range) {
        return "without a time range";
    }
    // An open bound prints as None, e.g. a range with only an end of 100 gives "(None, 100) ns".
    const auto bound = [](const std::optional<std::int64_t>& ns) {
        return ns ? std::to_string(*ns) : std::string("None");
    };
    return "with time range (" + bound(range->start) + ", " + bound(range->end) + ") ns";
}

// Two absent ranges match, and an absent range never matches a present one; present ranges match
// only bound for bound, an open bound matching only an open bound.
bool same_range(const std::optional<TimeRange>& a, const std::optional<TimeRange>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return a->start == b->start && a->end == b->end;
}

// What differs between the load a state was saved from and `source`, when the data are the
// same ("" when nothing the state recorded differs).
std::string load_difference(const SavedLoad& saved, const WindowSource& source) {
    const auto differs = [](const std::string& was, const std::string& is) {
        return "the state was saved " + was + "; this dataset was opened " + is;
    };
    // Seed, percentage, time range and shuffle are checked in that order, and only the first
    // difference is worded.
    if (saved.seed != source.seed) {
        // Two drawn seeds differ too: say which, so that the saved one can be given.
        std::string was = seed_text(saved.seed, saved.seed_drawn);
        std::string is = seed_text(source.seed, source.seed_drawn);
        // A drawn saved seed is named explicitly, e.g. "(it drew seed 7)", since a newly opened
        // unseeded dataset draws another.
        if (saved.seed_drawn) {
            was = "from a dataset opened without a seed (it drew seed " +
                  std::to_string(saved.seed) + ")";
        }
        // The current drawn seed is added only when both were drawn; a seed the caller passed is
        // already in seed_text's wording.
        if (source.seed_drawn && saved.seed_drawn) {
            is += " (it drew seed " + std::to_string(source.seed) + ")";
        }
        return differs(was, is);
    }
    // Exact double comparison: the saved percentage must equal the source's bit for bit.
    if (saved.percentage != source.percentage) {
        return differs("with percentage " + number_text(saved.percentage),
                       "with percentage " + number_text(source.percentage));
    }
    if (!same_range(saved.time_range, source.time_range)) {
        return differs(time_range_text(saved.time_range), time_range_text(source.time_range));
    }
    if (saved.order != source.order) {
        // The order is worded by its shuffle flag, as True or False.
        const auto order = [](WindowOrder o) {
            return std::string("with shuffle=") + (shuffle_of_window_order(o) ? "True" : "False");
        };
        return differs(order(saved.order), order(source.order));
    }
    return "";
}

} // namespace

BatchState batch_state(const WindowDataset& dataset, const std::string& fingerprint,
                       const BatchOptions& options, std::int64_t rank_batches) {
    const std::int64_t n = dataset.size();
    const BatchCounts counts = batch_counts(n, options);
    BatchState state;
    state.fingerprint = fingerprint;
    state.n_windows = n;
    const WindowSource& source = dataset.source();
    // The data fingerprint and load settings are kept so that resume_options can tell a changed
    // load from a different dataset.
    state.load = SavedLoad{dataset.data_fingerprint(), source.seed,       source.seed_drawn,
                           source.percentage,          source.time_range, source.order};
    state.seed = options.seed;
    state.epoch = options.epoch;
    state.batch_size = options.batch_size;
    state.shuffle = options.shuffle;
    state.drop_last = options.drop_last;
    state.rank = options.rank;
    state.world_size = options.world_size;
    state.padding = padding_ranks;
    state.permutation = options.permutation;
    // Each of the rank's batches ends a global batch of batch_size x world_size positions; the
    // last one ends the epoch (what drop_last leaves out is consumed with it).
    if (rank_batches >= counts.rank_batch_count) {
        state.position = n;
    } else {
        // Worked case: start 0, batch_size 4, world_size 2, 3 rank batches give 0 + 3 x 4 x 2 =
        // 24, capped at n; 128 bits keep the product from overflowing before the cap.
        const __int128 consumed =
            static_cast<__int128>(rank_batches) * options.batch_size * options.world_size;
        state.position = static_cast<std::int64_t>(
            std::min<__int128>(options.start + consumed, static_cast<__int128>(n)));
    }
    return state;
}

Result<BatchOptions> resume_options(const WindowDataset& dataset, const std::string& fingerprint,
                                    const BatchState& saved, const BatchOptions& asked,
                                    bool seed_given, bool shard_given) {
    const auto refuse = [](const std::string& message) {
        return Result<BatchOptions>::failure(ErrorCode::InvalidArgument,
                                             "cannot continue from this state: " + message);
    };
    const auto differs = [&](const char* name, const std::string& was, const std::string& is) {
        return refuse(std::string("it was saved with ") + name + "=" + was +
                      ", batches() was "
                      "asked for " +
                      name + "=" + is);
    };
    const auto text = [](bool b) { return std::string(b ? "True" : "False"); };
    // A state saved before states recorded their load bears the fingerprint of that time.
    const bool same_dataset = saved.load
                                  ? saved.fingerprint == fingerprint
                                  : saved.fingerprint == fingerprint ||
                                        saved.fingerprint == fingerprint_without_load(dataset);
    // The window count must match as well as the fingerprint.
    if (!same_dataset || saved.n_windows != dataset.size()) {
        // When the underlying data are the same, the mismatch comes from the load settings, so
        // those are named; if none of them differs, the generic message follows.
        if (saved.load && saved.load->data == dataset.data_fingerprint()) {
            if (std::string what = load_difference(*saved.load, dataset.source()); !what.empty()) {
                return refuse(what);
            }
        }
        return refuse("it was saved from another dataset (fingerprint " + saved.fingerprint + ", " +
                      std::to_string(saved.n_windows) + " windows; this dataset's " + fingerprint +
                      ", " + std::to_string(dataset.size()) + " windows)");
    }
    // Only states whose padding policy matches padding_ranks can continue.
    if (saved.padding != padding_ranks) {
        return refuse("it pads the ranks by policy '" + saved.padding + "', not '" + padding_ranks +
                      "'");
    }
    if (saved.batch_size != asked.batch_size) {
        return differs("batch_size", std::to_string(saved.batch_size),
                       std::to_string(asked.batch_size));
    }
    if (saved.shuffle != asked.shuffle) {
        return differs("shuffle", text(saved.shuffle), text(asked.shuffle));
    }
    if (saved.drop_last != asked.drop_last) {
        return differs("drop_last", text(saved.drop_last), text(asked.drop_last));
    }
    if (saved.permutation != asked.permutation) {
        return differs("permutation", permutation_name(saved.permutation),
                       permutation_name(asked.permutation));
    }
    // Each option that fixes the order or the batch layout must be the one saved; the first one
    // that differs is named with both values.
    if (saved.epoch != asked.epoch) {
        return differs("epoch", std::to_string(saved.epoch), std::to_string(asked.epoch));
    }
    // A seed is compared only when the caller gave one and the saved state shuffled; otherwise the
    // saved seed is used silently.
    if (seed_given && saved.shuffle && saved.seed != asked.seed) {
        return differs("seed", std::to_string(saved.seed), std::to_string(asked.seed));
    }
    // A position equal to the dataset size is accepted, so a finished epoch resumes with no
    // batches left.
    if (saved.position < 0 || saved.position > dataset.size()) {
        return refuse("its position " + std::to_string(saved.position) + " is outside [0, " +
                      std::to_string(dataset.size()) + "]");
    }
    BatchOptions options = asked;
    options.seed = saved.seed;
    // The saved seed and position override whatever was asked.
    options.start = saved.position;
    // Without an explicit shard the saved rank and world size are kept; a given shard is taken as
    // asked.
    if (!shard_given) {
        options.rank = saved.rank;
        options.world_size = saved.world_size;
    }
    // Validated again because rank and world size may now come from the state rather than the
    // request.
    if (const Status problem = options.Validate(); !problem.ok()) {
        return refuse(problem.message);
    }
    return Result<BatchOptions>::success(options);
}

} // namespace vantrel
