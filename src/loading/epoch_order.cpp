#include "vantrel/epoch_order.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "vantrel/tensor.hpp"
#include "vantrel_internal/splitmix.hpp"

namespace vantrel {

using detail::splitmix64;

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
        while (half_bits_ < 32 &&
               (std::uint64_t{1} << (2 * half_bits_)) < static_cast<std::uint64_t>(size_)) {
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
    return step +
           static_cast<std::size_t>(bounded_draw(generator_, static_cast<std::uint64_t>(n - step)));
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

} // namespace vantrel
