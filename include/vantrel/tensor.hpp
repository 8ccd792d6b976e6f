#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace vantrel {

/// Allocator whose default construction leaves elements uninitialised, so that a tensor is not
/// zeroed in a pass of its own before the loader writes every element.
template <class T> struct TensorAllocator {
    using value_type = T;

    TensorAllocator() = default;
    /// Converts from the allocator of another element type (it has no state).
    template <class U> TensorAllocator(const TensorAllocator<U>&) noexcept {}

    /// Allocates room for `n` elements.
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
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
