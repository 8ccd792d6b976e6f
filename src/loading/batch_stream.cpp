#include "vantrel/window_dataset.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/load_fill.hpp"

namespace vantrel {

namespace {

using detail::checked_product;

// Batches a stream prepares ahead of the caller.
constexpr std::size_t prefetch_depth = 2;
// The least a helper of a batch stream copies: its threads wait ready, so a part can be small.
constexpr std::size_t stream_part_bytes = std::size_t{128} << 10;

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}


} // namespace

std::mt19937_64 epoch_generator(std::uint64_t seed, std::uint64_t epoch) {
    return std::mt19937_64(splitmix64(splitmix64(seed) ^ epoch));
}

std::uint64_t bounded_draw(std::mt19937_64& generator, std::uint64_t bound) {
    // The high half of a 64 x 64-bit product is uniform on [0, bound) once the low halves below
    // 2^64 mod bound are rejected.
    unsigned __int128 product = static_cast<unsigned __int128>(generator()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(generator()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

EpochOrder::EpochOrder(std::int64_t n, bool shuffle, std::uint64_t seed, std::uint64_t epoch,
                       Permutation permutation)
    : size_(std::max<std::int64_t>(n, 0)), generator_(epoch_generator(seed, epoch)),
      shuffle_(shuffle), permutation_(permutation) {
    if (shuffle_ && permutation_ == Permutation::Keyed) {
        // The smallest h >= 1 with 2^(2h) >= n.
        while (half_bits_ < 32 && (std::uint64_t{1} << (2 * half_bits_)) < static_cast<std::uint64_t>(size_)) {
            ++half_bits_;
        }
        const std::uint64_t base = splitmix64(splitmix64(seed) ^ epoch);
        for (std::uint64_t r = 0; r < 4; ++r) {
            round_keys_[r] = splitmix64(base + r);
        }
        return;
    }
    // A position per window, written once before the first batch: huge pages spare most of
    // its page faults.
    const auto size = static_cast<std::size_t>(size_);
    order_.reserve(size);
    advise_huge_pages(order_.data(), size * sizeof(std::int64_t));
    order_.resize(size);
    std::iota(order_.begin(), order_.end(), std::int64_t{0});
    if (!shuffle_) {
        settled_ = order_.size();
    }
}

std::size_t EpochOrder::draw_ahead() {
    const std::size_t step = settled_ + pending_count_;
    const std::size_t n = order_.size();
    return step + static_cast<std::size_t>(
                      bounded_draw(generator_, static_cast<std::uint64_t>(n - step)));
}

const std::int64_t* EpochOrder::settle(std::int64_t end) {
    if (shuffle_ && permutation_ == Permutation::Keyed) {
        throw std::logic_error("a keyed epoch order has no order array to settle");
    }
    const std::size_t n = order_.size();
    const std::size_t want = std::min(n, static_cast<std::size_t>(std::max<std::int64_t>(end, 0)));
    // The last position settles with the one before it.
    const std::size_t stop = std::min(want, n == 0 ? 0 : n - 1);
    if (settled_ >= stop) {
        return order_.data();
    }
    // Each step swaps with a random position far away in memory. The draws come from the
    // generator alone, so they are made a few steps ahead and the positions they name fetched
    // early, which overlaps the cache misses of consecutive steps; the order is the same.
    constexpr std::size_t ahead = 16;
    if (pending_.empty()) {
        pending_.resize(ahead);
    }
    const std::size_t last_step = n - 1;
    for (; settled_ < stop; ++settled_) {
        while (pending_count_ < ahead && settled_ + pending_count_ < last_step) {
            const std::size_t j = draw_ahead();
            __builtin_prefetch(order_.data() + j, 1);
            pending_[(pending_head_ + pending_count_) % ahead] = j;
            ++pending_count_;
        }
        const std::size_t j = pending_[pending_head_];
        pending_head_ = (pending_head_ + 1) % ahead;
        --pending_count_;
        std::swap(order_[settled_], order_[j]);
    }
    return order_.data();
}

std::int64_t EpochOrder::at(std::int64_t position) {
    if (!shuffle_) {
        return position;
    }
    if (permutation_ == Permutation::Keyed) {
        const unsigned h = half_bits_;
        const std::uint64_t mask = (std::uint64_t{1} << h) - 1;
        auto x = static_cast<std::uint64_t>(position);
        do {
            std::uint64_t left = x >> h;
            std::uint64_t right = x & mask;
            for (const std::uint64_t key : round_keys_) {
                const std::uint64_t next = left ^ (splitmix64(right ^ key) & mask);
                left = right;
                right = next;
            }
            x = (left << h) | right;
        } while (x >= static_cast<std::uint64_t>(size_));
        return static_cast<std::int64_t>(x);
    }
    if (static_cast<std::size_t>(position) >= settled_) {
        settle(position + 1);
    }
    return order_[static_cast<std::size_t>(position)];
}

std::vector<std::int64_t> epoch_order(std::int64_t n, bool shuffle, std::uint64_t seed,
                                      std::uint64_t epoch, Permutation permutation) {
    EpochOrder order(n, shuffle, seed, epoch, permutation);
    std::vector<std::int64_t> whole(static_cast<std::size_t>(order.size()));
    if (shuffle && permutation == Permutation::Keyed) {
        for (std::int64_t i = 0; i < order.size(); ++i) {
            whole[static_cast<std::size_t>(i)] = order.at(i);
        }
        return whole;
    }
    const std::int64_t* settled = order.settle(n);
    std::copy(settled, settled + order.size(), whole.begin());
    return whole;
}

std::string batch_options_error(const BatchOptions& options) {
    if (options.batch_size < 1) {
        return "batch_size must be at least 1, got " + std::to_string(options.batch_size);
    }
    if (options.world_size < 1 || options.rank < 0 || options.rank >= options.world_size) {
        return "shard must be (rank, world_size) with 0 <= rank < world_size, got (" +
               std::to_string(options.rank) + ", " + std::to_string(options.world_size) + ")";
    }
    if (options.workers < 1 || options.worker < 0 || options.worker >= options.workers) {
        return "worker must be (id, n_workers) with 0 <= id < n_workers, got (" +
               std::to_string(options.worker) + ", " + std::to_string(options.workers) + ")";
    }
    if (options.start < 0) {
        return "the start position must be at least 0, got " + std::to_string(options.start);
    }
    return {};
}

BatchCounts batch_counts(std::int64_t n_windows, const BatchOptions& options) {
    BatchCounts counts;
    // Quotients rounded up as (a - 1) / b + 1 for a >= 1: a + b - 1 overflows for large b.
    const std::int64_t rest = std::max<std::int64_t>(n_windows - options.start, 0);
    const std::int64_t world = options.world_size;
    // The windows of this rank that are not repeats: positions rank, rank + world, ... of the
    // rest.
    const std::int64_t own = options.rank < rest ? (rest - options.rank - 1) / world + 1 : 0;
    if (options.drop_last) {
        // Whole global batches only: the rank's windows of them, batch_size at a time.
        counts.shard_size = rest / world;
        counts.rank_batch_count = counts.shard_size / options.batch_size;
    } else if (rest > 0) {
        counts.shard_size = (rest - 1) / world + 1;
        counts.rank_batch_count = (counts.shard_size - 1) / options.batch_size + 1;
        counts.padded = counts.shard_size - own;
    }
    const std::int64_t k = counts.rank_batch_count;
    counts.batch_count = k > options.worker ? (k - options.worker - 1) / options.workers + 1 : 0;
    return counts;
}

BatchPlan::BatchPlan(std::int64_t n_windows, const BatchOptions& options)
    : order_(n_windows, options.shuffle, options.seed, options.epoch, options.permutation),
      options_(options) {
    if (!batch_options_error(options).empty()) {
        throw std::invalid_argument(batch_options_error(options));
    }
    if (options.start > order_.size()) {
        throw std::invalid_argument("the start position " + std::to_string(options.start) +
                                    " is past the epoch's " + std::to_string(order_.size()) +
                                    " windows");
    }
    counts_ = batch_counts(order_.size(), options);
}

void BatchPlan::batch_indices(std::int64_t k, std::vector<std::int64_t>& out,
                              std::vector<std::uint8_t>* padded) {
    out.clear();
    if (padded != nullptr) {
        padded->clear();
    }
    if (k < 0 || k >= counts_.batch_count) {
        return;
    }
    // Batch k of this worker is batch worker + k x workers of the rank; its windows are the
    // rank's shard positions [first, last), the rank's position j being position
    // start + rank + j x world_size of the epoch's order. The products fit in 128 bits.
    using Wide = __int128;
    const std::int64_t rank_batch = options_.worker + k * options_.workers;
    const std::int64_t first = rank_batch * options_.batch_size;
    const std::int64_t last = first + std::min(options_.batch_size, counts_.shard_size - first);
    const std::int64_t n = order_.size();
    out.reserve(static_cast<std::size_t>(last - first));
    if (padded != nullptr) {
        padded->reserve(static_cast<std::size_t>(last - first));
    }
    for (std::int64_t j = first; j < last; ++j) {
        const Wide position =
            Wide{options_.start} + options_.rank + Wide{j} * options_.world_size;
        const bool repeat = position >= n;
        // A repeat takes the epoch's first windows again, in order.
        const auto at = static_cast<std::int64_t>(repeat ? (position - n) % n : position);
        out.push_back(order_.at(at));
        if (padded != nullptr) {
            padded->push_back(repeat ? 1 : 0);
        }
    }
}

const char* permutation_name(Permutation permutation) {
    return permutation == Permutation::Keyed ? "keyed" : "fisher-yates";
}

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

// FNV-1a over parts, each closed by its length so that no two sequences of parts give the same
// bytes; the text is the hash mixed once more, as 16 hex digits.
class Fnv {
public:
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
        }
        const std::uint64_t length = size;
        for (int i = 0; i < 8; ++i) {
            hash_ = (hash_ ^ ((length >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
        }
    }
    void add_text(const std::string& text) { add(text.data(), text.size()); }
    template <typename T> void add_value(const T& value) { add(&value, sizeof(value)); }
    std::string text() const {
        static constexpr char digits[] = "0123456789abcdef";
        const std::uint64_t mixed = splitmix64(hash_);
        std::string out(16, '0');
        for (int i = 0; i < 16; ++i) {
            out[static_cast<std::size_t>(15 - i)] = digits[(mixed >> (4 * i)) & 0xF];
        }
        return out;
    }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

} // namespace

std::string data_fingerprint(const ManifestContent& manifest) {
    // Where the dataset and its input lie is no part of its data: a state saved before a move
    // or a copy continues after it.
    Manifest copy;
    copy.content = manifest;
    copy.content.input_dir.clear();
    copy.content.input_dir_absolute.clear();
    copy.content.output_dir.clear();
    Fnv hash;
    hash.add_text(copy.to_json());
    return hash.text();
}

std::string detail::dataset_fingerprint(const std::string& data, const WindowSource& source,
                                        std::int64_t n_windows) {
    Fnv hash;
    hash.add_text(data);
    hash.add_value(source.percentage);
    hash.add_value(source.seed);
    const std::int64_t absent = std::numeric_limits<std::int64_t>::min();
    hash.add_value(source.time_range ? std::int64_t{1} : std::int64_t{0});
    if (source.time_range) {
        hash.add_value(source.time_range->start.value_or(absent));
        hash.add_value(source.time_range->end.value_or(absent));
    }
    hash.add_value(static_cast<std::int32_t>(source.order));
    hash.add_value(n_windows);
    return hash.text();
}

std::string dataset_fingerprint(const WindowDataset& dataset) {
    return detail::dataset_fingerprint(data_fingerprint(dataset.source().manifest),
                                       dataset.source(), dataset.size());
}

namespace {

// The fingerprint states saved before they recorded their load had: the whole manifest's text,
// directories included, in one hash with the load's settings. Such a state continues as long as
// its dataset has not moved.
std::string fingerprint_without_load(const WindowDataset& dataset) {
    Manifest manifest;
    manifest.content = dataset.source().manifest;
    return detail::dataset_fingerprint(manifest.to_json(), dataset.source(), dataset.size());
}

// How a load was opened, for a message: "with seed 7", "without a seed", ...
std::string seed_text(std::uint64_t seed, bool drawn) {
    return drawn ? "without a seed" : "with seed " + std::to_string(seed);
}

std::string number_text(double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

std::string time_range_text(const std::optional<TimeRange>& range) {
    if (!range) {
        return "without a time range";
    }
    const auto bound = [](const std::optional<std::int64_t>& ns) {
        return ns ? std::to_string(*ns) : std::string("None");
    };
    return "with time range (" + bound(range->start) + ", " + bound(range->end) + ") ns";
}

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
    if (saved.seed != source.seed) {
        // Two drawn seeds differ too: say which, so that the saved one can be given.
        std::string was = seed_text(saved.seed, saved.seed_drawn);
        std::string is = seed_text(source.seed, source.seed_drawn);
        if (saved.seed_drawn) {
            was = "from a dataset opened without a seed (it drew seed " +
                  std::to_string(saved.seed) + ")";
        }
        if (source.seed_drawn && saved.seed_drawn) {
            is += " (it drew seed " + std::to_string(source.seed) + ")";
        }
        return differs(was, is);
    }
    if (saved.percentage != source.percentage) {
        return differs("with percentage " + number_text(saved.percentage),
                       "with percentage " + number_text(source.percentage));
    }
    if (!same_range(saved.time_range, source.time_range)) {
        return differs(time_range_text(saved.time_range), time_range_text(source.time_range));
    }
    if (saved.order != source.order) {
        const auto order = [](WindowOrder o) {
            return std::string("with shuffle=") + (o == WindowOrder::Drawn ? "True" : "False");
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
    state.load = SavedLoad{dataset.data_fingerprint(), source.seed,  source.seed_drawn,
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
        const __int128 consumed = static_cast<__int128>(rank_batches) * options.batch_size *
                                  options.world_size;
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
        return refuse(std::string("it was saved with ") + name + "=" + was + ", batches() was "
                      "asked for " + name + "=" + is);
    };
    const auto text = [](bool b) { return std::string(b ? "True" : "False"); };
    // A state saved before states recorded their load bears the fingerprint of that time.
    const bool same_dataset = saved.load ? saved.fingerprint == fingerprint
                                         : saved.fingerprint == fingerprint ||
                                               saved.fingerprint == fingerprint_without_load(dataset);
    if (!same_dataset || saved.n_windows != dataset.size()) {
        if (saved.load && saved.load->data == dataset.data_fingerprint()) {
            if (std::string what = load_difference(*saved.load, dataset.source());
                !what.empty()) {
                return refuse(what);
            }
        }
        return refuse("it was saved from another dataset (fingerprint " + saved.fingerprint +
                      ", " + std::to_string(saved.n_windows) + " windows; this dataset's " +
                      fingerprint + ", " + std::to_string(dataset.size()) + " windows)");
    }
    if (saved.padding != padding_ranks) {
        return refuse("it pads the ranks by policy '" + saved.padding + "', not '" +
                      padding_ranks + "'");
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
    if (saved.epoch != asked.epoch) {
        return differs("epoch", std::to_string(saved.epoch), std::to_string(asked.epoch));
    }
    if (seed_given && saved.shuffle && saved.seed != asked.seed) {
        return differs("seed", std::to_string(saved.seed), std::to_string(asked.seed));
    }
    if (saved.position < 0 || saved.position > dataset.size()) {
        return refuse("its position " + std::to_string(saved.position) + " is outside [0, " +
                      std::to_string(dataset.size()) + "]");
    }
    BatchOptions options = asked;
    options.seed = saved.seed;
    options.start = saved.position;
    if (!shard_given) {
        options.rank = saved.rank;
        options.world_size = saved.world_size;
    }
    if (std::string error = batch_options_error(options); !error.empty()) {
        return refuse(error);
    }
    return Result<BatchOptions>::success(options);
}

BatchStream::BatchStream(std::shared_ptr<const WindowDataset> dataset,
                         const BatchOptions& options, unsigned gather_threads)
    : dataset_(std::move(dataset)), plan_(dataset_->size(), options),
      batch_count_(plan_.batch_count()) {
    const auto threads = usable_thread_count(gather_threads);
    // The largest batch holds at most the whole shard (batch_size may be far larger).
    const std::size_t batch_bytes =
        static_cast<std::size_t>(std::min(options.batch_size, std::max<std::int64_t>(plan_.shard_size(), 0))) *
        (dataset_->window_floats() + static_cast<std::size_t>(dataset_->shape().target_floats())) *
        sizeof(float);
    if (threads > 1 && batch_bytes >= 2 * stream_part_bytes) {
        helpers_ = std::make_unique<ThreadPool>(threads - 1);
    }
    worker_ = std::thread([this] { run(); });
}

void BatchStream::gather(WindowBatch& batch) {
    const std::size_t n = batch.index.size();
    const auto y_floats = static_cast<std::size_t>(dataset_->shape().target_floats());
    const auto xf_floats = static_cast<std::size_t>(dataset_->shape().future_floats());
    const std::size_t window_floats = dataset_->window_floats();
    const std::size_t bytes = n * (window_floats + y_floats + xf_floats) * sizeof(float);
    // A batch smaller than two parts (the last of an epoch, often) is copied by this thread
    // alone; never fewer than one part, which would leave nothing to divide the batch by.
    std::size_t parts = 1;
    if (helpers_) {
        parts = std::max<std::size_t>(
            1, std::min({helpers_->size() + 1, bytes / stream_part_bytes, n}));
    }
    // Part p of the batch: windows [n p / parts, n (p + 1) / parts).
    const auto copy_part = [&](std::size_t p) {
        const std::size_t begin = n * p / parts;
        const std::size_t end = n * (p + 1) / parts;
        const Status gathered = dataset_->gather(
            batch.index.data() + begin, end - begin, batch.x.data() + begin * window_floats,
            y_floats != 0 ? batch.y.data() + begin * y_floats : nullptr, 1,
            xf_floats != 0 ? batch.x_future.data() + begin * xf_floats : nullptr);
        if (!gathered.ok()) {
            // An index out of range is this stream's own fault; rows that changed since the
            // build are the dataset's, and keep their kind on the way to the reader.
            if (gathered.code == ErrorCode::Ok) {
                throw std::logic_error(gathered.message);
            }
            throw StatusException(gathered);
        }
    };
    if (parts <= 1) {
        copy_part(0);
        return;
    }
    // The preparing thread copies the first part itself while the helpers copy the others.
    std::vector<std::future<void>> others;
    others.reserve(parts - 1);
    for (std::size_t p = 1; p < parts; ++p) {
        others.push_back(helpers_->submit(copy_part, p));
    }
    std::exception_ptr error;
    try {
        copy_part(0);
    } catch (...) {
        error = std::current_exception();
    }
    for (std::future<void>& other : others) {
        try {
            other.get();
        } catch (...) {
            if (!error) {
                error = std::current_exception();
            }
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

BatchStream::~BatchStream() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void BatchStream::run() {
    try {
        const WindowShape& shape = dataset_->shape();
        const auto y_floats = static_cast<std::size_t>(shape.target_floats());
        for (std::int64_t k = 0; k < batch_count_; ++k) {
            WindowBatch batch;
            plan_.batch_indices(k, batch.index, &batch.padded);
            const std::size_t n = batch.index.size();
            batch.x.resize(checked_product(n, dataset_->window_floats()));
            batch.y.resize(checked_product(n, y_floats));
            batch.x_future.resize(checked_product(n, static_cast<std::size_t>(
                                                         shape.future_floats())));
            gather(batch);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || ready_.size() < prefetch_depth; });
            if (stop_) {
                return;
            }
            ready_.push_back(std::move(batch));
            changed_.notify_all();
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        changed_.notify_all();
    }
}

BatchStream::Next BatchStream::next(WindowBatch& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool settled = changed_.wait_for(lock, timeout, [this] {
        return !ready_.empty() || error_ || handed_out_ == batch_count_;
    });
    if (!ready_.empty()) {
        out = std::move(ready_.front());
        ready_.pop_front();
        ++handed_out_;
        changed_.notify_all();
        return Next::Ready;
    }
    if (error_) {
        std::rethrow_exception(error_);
    }
    return settled ? Next::Done : Next::Pending;
}

} // namespace vantrel
