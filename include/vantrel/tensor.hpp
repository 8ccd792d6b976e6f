#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace vantrel {

/// Asks the kernel to back a block of at least 4 MiB with huge pages where it can (as NumPy does
/// for its arrays): a tensor written once from end to end then takes a page fault per 2 MiB
/// instead of one per 4 KiB. Advice only; nothing changes where it is not taken.
inline void advise_huge_pages(void* block, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::size_t threshold = std::size_t{4} << 20;
    constexpr std::uintptr_t page = 4096;
    if (bytes < threshold) {
        return;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t begin = address & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(begin), bytes + (address - begin), MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

/// Allocator whose default construction leaves elements uninitialised, so that a tensor is not
/// zeroed in a pass of its own before the loader writes every element.
template <class T> struct TensorAllocator {
    using value_type = T;

    TensorAllocator() = default;
    /// Converts from the allocator of another element type (it has no state).
    template <class U> TensorAllocator(const TensorAllocator<U>&) noexcept {}

    /// Allocates room for `n` elements.
    T* allocate(std::size_t n) {
        T* block = std::allocator<T>().allocate(n);
        advise_huge_pages(block, n * sizeof(T));
        return block;
    }
    /// Releases a block made by allocate.
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

    /// Default-initialises (leaves a trivial element indeterminate) instead of value-initialising.
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    /// Constructs from arguments as usual.
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }

    /// Every instance can free every other's blocks.
    template <class U> bool operator==(const TensorAllocator<U>&) const noexcept { return true; }
};

/// Element storage of a Tensor3: floats that are not zeroed on resize.
using TensorData = std::vector<float, TensorAllocator<float>>;

/// A dense row-major tensor of floats: element (i, j, k) is at (i * dim1 + j) * dim2 + k.
struct Tensor3 {
    TensorData data;
    std::int64_t dim0 = 0;
    std::int64_t dim1 = 0;
    std::int64_t dim2 = 0;
};

} // namespace vantrel
