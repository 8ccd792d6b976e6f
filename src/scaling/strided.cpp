#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vantrel/scaling.hpp"

namespace vantrel {

namespace {

template <ScalerKind K, ScaleDirection D> double map_one(const PreparedScaler& p, double v) {
    if constexpr (D == ScaleDirection::Scale) {
        return p.apply_as<K>(v);
    } else {
        return p.inverse_as<K>(v);
    }
}

// One pass over `count` elements `stride` bytes apart from `src`, written contiguously to `dst`;
// float values are widened, mapped in double and rounded once. A run of aligned, adjacent
// elements is read directly; any other run element by element through memcpy.
template <class Scalar, ScalerKind K, ScaleDirection D>
void map_run(const PreparedScaler& p, const char* src, std::ptrdiff_t stride, Scalar* dst,
             std::ptrdiff_t count) {
    if (stride == static_cast<std::ptrdiff_t>(sizeof(Scalar)) &&
        reinterpret_cast<std::uintptr_t>(src) % alignof(Scalar) == 0) {
        const auto* in = reinterpret_cast<const Scalar*>(src);
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            dst[i] = static_cast<Scalar>(map_one<K, D>(p, static_cast<double>(in[i])));
        }
        return;
    }
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        Scalar value;
        std::memcpy(&value, src + i * stride, sizeof(Scalar));
        dst[i] = static_cast<Scalar>(map_one<K, D>(p, static_cast<double>(value)));
    }
}

// Every element of a non-empty array in C order: the last axis is one run, an odometer walks the
// outer axes.
template <class Scalar, ScalerKind K, ScaleDirection D>
void map_walk(const PreparedScaler& p, const char* src, std::span<const std::ptrdiff_t> shape,
              std::span<const std::ptrdiff_t> strides, Scalar* dst) {
    const std::size_t ndim = shape.size();
    const std::ptrdiff_t run = shape[ndim - 1];
    const std::ptrdiff_t run_stride = strides[ndim - 1];
    std::vector<std::ptrdiff_t> index(ndim, 0);
    for (;;) {
        map_run<Scalar, K, D>(p, src, run_stride, dst, run);
        dst += run;
        std::size_t axis = ndim - 1;
        for (;;) {
            if (axis == 0) {
                return;
            }
            --axis;
            src += strides[axis];
            if (++index[axis] < shape[axis]) {
                break;
            }
            src -= strides[axis] * shape[axis];
            index[axis] = 0;
        }
    }
}

// True when the elements lie in C order one after the other, so that they can be walked as one
// run. Axes of extent 1 are never stepped along, so their strides do not matter.
bool c_contiguous(std::span<const std::ptrdiff_t> shape, std::span<const std::ptrdiff_t> strides,
                  std::ptrdiff_t item_size) {
    std::ptrdiff_t expected = item_size;
    for (std::size_t axis = shape.size(); axis-- > 0;) {
        if (shape[axis] == 1) {
            continue;
        }
        if (strides[axis] != expected) {
            return false;
        }
        expected *= shape[axis];
    }
    return true;
}

template <class Scalar, ScaleDirection D>
void map_typed(const ScalerParams& params, const void* data, std::span<const std::ptrdiff_t> shape,
               std::span<const std::ptrdiff_t> strides, Scalar* dst) {
    const char* src = static_cast<const char*>(data);
    std::ptrdiff_t size = 1;
    for (const std::ptrdiff_t extent : shape) {
        size *= extent;
    }
    if (size == 0) {
        return;
    }
    // A zero-dimensional array and a C-contiguous one are both a single run.
    const std::ptrdiff_t flat_shape[1] = {size};
    const std::ptrdiff_t flat_strides[1] = {static_cast<std::ptrdiff_t>(sizeof(Scalar))};
    if (shape.empty() || c_contiguous(shape, strides, sizeof(Scalar))) {
        shape = flat_shape;
        strides = flat_strides;
    }
    const PreparedScaler prepared = prepare_scaler(params);
    const bool known = visit_scaler_kind(prepared.kind, false, [&](auto k) {
        map_walk<Scalar, decltype(k)::value, D>(prepared, src, shape, strides, dst);
        return true;
    });
    if (!known) {
        // An unknown kind maps every value to itself, as the scalar functions do.
        map_walk<Scalar, ScalerKind::None, D>(PreparedScaler{}, src, shape, strides, dst);
    }
}

template <class Scalar>
void map_values(const ScalerParams& params, ScaleDirection direction, const void* src,
                std::span<const std::ptrdiff_t> shape, std::span<const std::ptrdiff_t> strides,
                Scalar* dst) {
    if (direction == ScaleDirection::Scale) {
        map_typed<Scalar, ScaleDirection::Scale>(params, src, shape, strides, dst);
    } else {
        map_typed<Scalar, ScaleDirection::Unscale>(params, src, shape, strides, dst);
    }
}

} // namespace

void map_strided_values(const ScalerParams& params, ScaleDirection direction, const void* src,
                        std::span<const std::ptrdiff_t> shape,
                        std::span<const std::ptrdiff_t> strides, float* dst) {
    map_values(params, direction, src, shape, strides, dst);
}

void map_strided_values(const ScalerParams& params, ScaleDirection direction, const void* src,
                        std::span<const std::ptrdiff_t> shape,
                        std::span<const std::ptrdiff_t> strides, double* dst) {
    map_values(params, direction, src, shape, strides, dst);
}

} // namespace vantrel
