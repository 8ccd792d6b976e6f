#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vantrel {

/// The generator of an epoch's order: std::mt19937_64 seeded with
/// splitmix64(splitmix64(seed) ^ epoch), where splitmix64 is the finaliser of Steele, Lea and
/// Flood's SplitMix64 applied to x + 0x9E3779B97F4A7C15.
std::mt19937_64 epoch_generator(std::uint64_t seed, std::uint64_t epoch);

/// A number drawn uniformly from [0, bound) (bound >= 1): Lemire's multiply-and-reject method on
/// 64-bit outputs of `generator`, identical on every platform and standard library.
std::uint64_t bounded_draw(std::mt19937_64& generator, std::uint64_t bound);

/// How a shuffled epoch's order is drawn.
enum class Permutation {
    /// The forward Fisher-Yates shuffle EpochOrder describes: resuming an epoch at position p
    /// settles its first p positions again (O(p), no windows gathered), and the order is held
    /// as an array of n positions. Kept for states saved with it.
    FisherYates,
    /// The default. A keyed bijection of [0, n): a four-round Feistel network over the smallest
    /// even number
    /// of bits 2h with 2^(2h) >= n (h >= 1), whose round r maps (L, R) to
    /// (R, L ^ (splitmix64(R ^ key_r) & (2^h - 1))), applied again while the value is n or more
    /// (cycle walking). key_r is splitmix64(base + r) with base = splitmix64(splitmix64(seed) ^
    /// epoch). Every position is found on its own in O(1) expected time, so an epoch resumes
    /// anywhere at once, and no order array is held.
    Keyed,
};

/// The order in which one epoch visits n windows: 0, 1, ..., n - 1, or with shuffling a
/// permutation. The default permutation, Permutation::Keyed, computes each position on its own.
/// Permutation::FisherYates is made by the forward Fisher-Yates shuffle (for i = 0 .. n - 2: swap
/// positions i and i + bounded_draw(generator, n - i)) with epoch_generator(seed, epoch); its
/// positions are settled from the front only as far as they are asked for, so the first batch
/// does not wait for the whole shuffle, and the result is the same as shuffling everything at
/// once.
class EpochOrder {
public:
    EpochOrder(std::int64_t n, bool shuffle, std::uint64_t seed, std::uint64_t epoch,
               Permutation permutation = Permutation::Keyed);

    /// Number of positions.
    std::int64_t size() const { return size_; }
    /// Settles positions [0, end) (end at most size()) and returns the order; positions at end
    /// and beyond may still move. Not for a keyed permutation (it holds no order array).
    const std::int64_t* settle(std::int64_t end);
    /// The window at `position` (in [0, size())), settling the positions before it first when
    /// the order is a Fisher-Yates shuffle.
    std::int64_t at(std::int64_t position);

private:
    // The next draw of the shuffle, for step settled_ + pending_.size() (the draws do not depend
    // on the order, so they are made ahead and the positions they swap fetched from memory
    // early).
    std::size_t draw_ahead();

    std::int64_t size_ = 0;
    std::vector<std::int64_t> order_;
    std::mt19937_64 generator_;
    bool shuffle_ = false;
    Permutation permutation_ = Permutation::Keyed;
    std::size_t settled_ = 0;
    // Draws made ahead of the settled positions, oldest first, as a ring.
    std::vector<std::size_t> pending_;
    std::size_t pending_head_ = 0;
    std::size_t pending_count_ = 0;
    // The keyed permutation: half the bits of its domain and the round keys.
    unsigned half_bits_ = 1;
    std::uint64_t round_keys_[4] = {};
};

/// The whole order of an epoch at once (EpochOrder settled to the end).
std::vector<std::int64_t> epoch_order(std::int64_t n, bool shuffle, std::uint64_t seed,
                                      std::uint64_t epoch,
                                      Permutation permutation = Permutation::Keyed);

} // namespace vantrel
