#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vantrel/batch_plan.hpp"
#include "vantrel/epoch_order.hpp"
#include "vantrel/status.hpp"
#include "vantrel/window_dataset.hpp"

namespace vantrel {

/// The parts of a dataset's fingerprint that a saved batch state records beside it.
struct SavedLoad {
    /// data_fingerprint of the dataset's manifest.
    std::string data;
    /// The load's seed, and whether the load drew it because none was given.
    std::uint64_t seed = 0;
    bool seed_drawn = false;
    double percentage = 1.0;
    std::optional<TimeRange> time_range;
    WindowOrder order = WindowOrder::Drawn;
};

/// Where an epoch's batches stand, enough to continue them in another process, possibly with
/// another number of ranks: the dataset's fingerprint, the settings that shape the epoch's
/// batches and `position`, the number of windows of the epoch's order consumed so far by all
/// ranks together (so it does not depend on the world size; repeats are not counted, and an
/// epoch handed out to the end stands at n_windows).
struct BatchState {
    /// dataset_fingerprint of the dataset the batches came from, and its number of windows.
    std::string fingerprint;
    std::int64_t n_windows = 0;
    /// What the fingerprint was made of, to say what differs when it does not match: the
    /// data's fingerprint and the load's settings. Absent in states that did not record them.
    std::optional<SavedLoad> load;
    std::uint64_t seed = 0;
    std::uint64_t epoch = 0;
    std::int64_t position = 0;
    std::int64_t batch_size = 1;
    bool shuffle = true;
    bool drop_last = false;
    std::int64_t rank = 0;
    std::int64_t world_size = 1;
    /// How a short epoch end is evened out between the ranks: always padding_ranks, recorded so
    /// that a state is refused by a reader that pads otherwise.
    std::string padding;
    Permutation permutation = Permutation::Keyed;
};

/// The one padding policy: repeats only to give every rank as many windows as the others.
inline constexpr const char* padding_ranks = "ranks";

/// The text form of a permutation ("fisher-yates", "keyed") and back; nullopt for other text.
const char* permutation_name(Permutation permutation);
std::optional<Permutation> permutation_from_name(const std::string& name);
/// permutation_from_name, or InvalidArgument saying which names there are.
Result<Permutation> permutation_named(const std::string& name);

/// The JSON form of a state, a small object of plain values: fingerprint, n_windows, seed,
/// epoch, position, batch_size, shuffle, drop_last, rank, world_size, padding, permutation (by
/// name) and, when recorded, load (data, seed, seed_drawn, percentage, time_range as null or
/// [start, end] with null for an open bound, shuffle for the drawn order), in that order.
nlohmann::ordered_json batch_state_to_json(const BatchState& state);
/// A state from its JSON form; "load" may be absent or null. Fails InvalidArgument ("cannot
/// continue from this state: ...") naming a missing field, for a value of the wrong type and
/// for an unknown permutation.
Result<BatchState> batch_state_from_json(const nlohmann::ordered_json& json);

/// The state of the batches `options` cuts from `dataset` once `rank_batches` of the rank's
/// batches (all workers' together, counted from options.start) have been consumed.
/// `fingerprint` is dataset_fingerprint(dataset).
BatchState batch_state(const WindowDataset& dataset, const std::string& fingerprint,
                       const BatchOptions& options, std::int64_t rank_batches);

/// The options that continue `saved` for a caller who asks for `asked`: `saved` must come from
/// the same dataset (`fingerprint`) with the same batch size, shuffle, drop_last, padding,
/// permutation and epoch, and the seed when `seed_given`; the rank and world size are `asked`'s
/// when `shard_given`, else the saved ones; the worker is `asked`'s. Fails with
/// ErrorCode::InvalidArgument naming the first difference (for another fingerprint: the load's
/// seed, percentage, time range or order when the state recorded them and the data are the same).
Result<BatchOptions> resume_options(const WindowDataset& dataset, const std::string& fingerprint,
                                    const BatchState& saved, const BatchOptions& asked,
                                    bool seed_given, bool shard_given);

} // namespace vantrel
