#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/scaling.hpp"

namespace vantrel {

/// Where one loaded window comes from: its ticker and its rows in the ticker's CSV file.
struct WindowMeta {
    std::string ticker;
    std::int64_t start_row = 0;
    std::int64_t end_row = 0;
    std::optional<std::int64_t> target_start;
    std::optional<std::int64_t> target_end;
};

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

/// The result of a load: scaled inputs, raw targets and one metadata entry per window.
struct Dataset {
    Tensor3 X;
    Tensor3 Y;
    std::vector<WindowMeta> meta;

    /// Number of windows (X.dim0).
    std::int64_t n_windows() const { return X.dim0; }
    /// Time steps per window (X.dim1).
    std::int64_t seq_length() const { return X.dim1; }
    /// Feature columns per time step (X.dim2).
    std::int64_t n_features() const { return X.dim2; }
    /// Target values per target step (Y.dim2): 1 with a target column, else 0.
    std::int64_t n_target_features() const { return Y.dim2; }
    /// True when Y has as many windows and time steps as X.
    bool aligned_by_window_and_time() const { return Y.dim0 == X.dim0 && Y.dim1 == X.dim1; }
};

/// Loads the tensors of a built dataset, keeping a random `percentage` of each ticker's windows;
/// a `seed` makes the selection and its order reproducible.
Result<Dataset> get_dataset(const ManifestContent& manifest, double percentage,
                            unsigned thread_count,
                            std::optional<std::uint64_t> seed = std::nullopt);

/// Reads manifest.json at `manifest_path`, then loads its dataset as the overload above does.
Result<Dataset> get_dataset(const std::filesystem::path& manifest_path, double percentage,
                            unsigned thread_count,
                            std::optional<std::uint64_t> seed = std::nullopt);

/// The scaler fitted for `feature` of `ticker`, found by exact names in the manifest.
Result<FittedScaler> get_feature_scaler(const ManifestContent& manifest, const std::string& ticker,
                                        const std::string& feature);

/// Reads manifest.json at `manifest_path`, then looks the scaler up as the overload above does.
Result<FittedScaler> get_feature_scaler(const std::filesystem::path& manifest_path,
                                        const std::string& ticker, const std::string& feature);

} // namespace vantrel
