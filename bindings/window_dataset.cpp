#include "common.hpp"
#include "load_call.hpp"
#include "meta_columns.hpp"
#include "records.hpp"
#include "static_covariates.hpp"

#include <nlohmann/json.hpp>
#include <pybind11/numpy.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/batch_iterator.hpp"
#include "vantrel/batch_state.hpp"
#include "vantrel/batch_stream.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/merge.hpp"
#include "vantrel/window_dataset.hpp"

namespace quarnel_bindings {

namespace {

using WindowDatasetPtr = std::shared_ptr<vt::WindowDataset>;

// How long a wait for the next batch lasts before Python's signal handlers get a turn.
constexpr std::chrono::milliseconds signal_check_interval{50};

// Most windows a take converts or gathers between two checks for signals.
constexpr std::size_t take_chunk_windows = std::size_t{1} << 16;
// Most bytes a take gathers between two checks for signals.
constexpr std::size_t take_part_bytes = std::size_t{64} << 20;

// A failed gather: an index out of range is an IndexError; rows that changed since the build
// raise the class of their kind.
[[noreturn]] void throw_gather_failure(const vt::Status& failed) {
    if (failed.code == vt::ErrorCode::Ok) {
        throw py::index_error(failed.message);
    }
    throw StatusError(failed.code, failed.message);
}

// One batch as Python sees it: arrays that own their memory.
struct Batch {
    py::array X;
    py::array Y;
    py::array index;
    // The int32 code of each window's ticker in the dataset's ticker code table.
    py::array ticker;
    // The known-ahead values of each window's target rows, or (0, 0, 0).
    py::array X_future;
    // Per window: True when it repeats a window of the epoch's start to even out the ranks.
    py::array padded;
    // The static covariates of each window's ticker (a Static), or None.
    py::object statics = py::none();
};

// A bool array of `n` flags, from one byte per flag (0 or 1), or all False without them.
py::array padded_flags(const std::uint8_t* flags, std::size_t n) {
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    bool* to = out.mutable_data();
    for (std::size_t k = 0; k < n; ++k) {
        to[k] = flags != nullptr && flags[k] != 0;
    }
    return out;
}

// A NumPy array of `shape` over the elements of `storage`, which it takes over and frees with
// its last reference.
template <class Storage> py::array owning_array(Storage&& storage, std::vector<py::ssize_t> shape) {
    using T = typename std::remove_cvref_t<Storage>::value_type;
    if (storage.empty()) {
        return py::array_t<T>(shape);
    }
    auto* owned = new std::remove_cvref_t<Storage>(std::move(storage));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::remove_cvref_t<Storage>*>(p); });
    return py::array_t<T>(shape, owned->data(), owner);
}

std::vector<py::ssize_t> x_shape(const vt::WindowShape& shape, std::size_t n) {
    return {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(shape.seq_length),
            static_cast<py::ssize_t>(shape.n_features)};
}

// Y of n windows: (n, horizon, targets) with a target column, else (0, 0, 0) as get_dataset's Y.
std::vector<py::ssize_t> y_shape(const vt::WindowShape& shape, std::size_t n) {
    if (shape.n_targets == 0) {
        return {0, 0, 0};
    }
    return {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(shape.horizon()),
            static_cast<py::ssize_t>(shape.n_targets)};
}

// X_future of n windows: (n, horizon, n_future) when the dataset has it, else (0, 0, 0).
std::vector<py::ssize_t> x_future_shape(const vt::WindowShape& shape, std::size_t n) {
    if (shape.future_floats() == 0) {
        return {0, 0, 0};
    }
    return {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(shape.future_steps()),
            static_cast<py::ssize_t>(shape.n_future)};
}

// The code of the ticker of each of the `n` windows at `positions` (all inside the dataset).
py::array ticker_codes(const vt::WindowDataset& wd, const std::int64_t* positions, std::size_t n) {
    py::array_t<std::int32_t> codes(static_cast<py::ssize_t>(n));
    std::int32_t* out = codes.mutable_data();
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = wd.ticker_code(static_cast<std::size_t>(positions[k]));
    }
    return codes;
}

// The static covariates of the `n` windows at `positions` (all inside the dataset), or None;
// with `names` when given (shared by the batches of an epoch), else names of their own.
py::object static_of(const vt::WindowDataset& wd, const std::int64_t* positions, std::size_t n,
                     const StaticNames* names = nullptr) {
    const std::optional<vt::StaticCovariates>& table = wd.static_covariates();
    if (!table) {
        return py::none();
    }
    std::vector<std::uint32_t> rows(n);
    const std::vector<std::uint32_t>& ticker = wd.index().ticker;
    for (std::size_t k = 0; k < n; ++k) {
        rows[k] = ticker[static_cast<std::size_t>(positions[k])];
    }
    return names != nullptr ? gathered_static(*table, *names, rows.data(), n)
                            : gathered_static(*table, static_names(*table), rows.data(), n);
}

Batch to_python(vt::WindowBatch&& batch, const vt::WindowDataset& wd,
                const StaticNames* names = nullptr) {
    const vt::WindowShape& shape = wd.shape();
    const std::size_t n = batch.index.size();
    Batch out;
    out.ticker = ticker_codes(wd, batch.index.data(), n);
    out.padded = padded_flags(batch.padded.size() == n ? batch.padded.data() : nullptr, n);
    out.statics = static_of(wd, batch.index.data(), n, names);
    out.X = owning_array(std::move(batch.x), x_shape(shape, n));
    out.Y = owning_array(std::move(batch.y), y_shape(shape, n));
    out.X_future = owning_array(std::move(batch.x_future), x_future_shape(shape, n));
    out.index = owning_array(std::move(batch.index), {static_cast<py::ssize_t>(n)});
    return out;
}

// `i` counted from the end when negative, as Python does; IndexError outside the dataset.
std::int64_t checked_position(std::int64_t i, std::int64_t size) {
    const std::int64_t position = i < 0 ? i + size : i;
    if (position < 0 || position >= size) {
        throw py::index_error("window index " + std::to_string(i) + " is out of range for " +
                              std::to_string(size) + " windows");
    }
    return position;
}

// The positions of `indices` (any one-dimensional integer array or sequence) as an int64 array
// the batch owns, negative ones counted from the end.
py::array_t<std::int64_t> positions_of(const py::object& indices, std::int64_t size) {
    const py::module_ numpy = py::module_::import("numpy");
    py::array given = numpy.attr("asarray")(indices);
    if (given.ndim() != 1) {
        throw py::value_error("indices must be one-dimensional, got " +
                              std::to_string(given.ndim()) + " dimensions");
    }
    const char kind = given.dtype().kind();
    if (given.size() != 0 && kind != 'i' && kind != 'u') {
        throw py::type_error("indices must be integers, got " +
                             std::string(py::str(given.dtype())));
    }
    if (kind == 'u' && given.size() != 0 &&
        given.attr("max")().cast<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw py::index_error("window index above " +
                              std::to_string(std::numeric_limits<std::int64_t>::max()) +
                              " is out of range for " + std::to_string(size) + " windows");
    }
    // A fresh C-contiguous int64 copy: the caller's array is neither kept nor changed.
    py::array_t<std::int64_t> positions = given.attr("astype")("int64");
    std::int64_t* data = positions.mutable_data();
    for (py::ssize_t k = 0; k < positions.size(); ++k) {
        data[k] = checked_position(data[k], size);
        if ((k + 1) % take_chunk_windows == 0 && PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
    return positions;
}

Batch take(const WindowDatasetPtr& wd, const py::object& indices) {
    py::array_t<std::int64_t> positions = positions_of(indices, wd->size());
    const auto n = static_cast<std::size_t>(positions.size());
    const vt::WindowShape& shape = wd->shape();
    py::array_t<float> x(x_shape(shape, n));
    py::array_t<float> y(y_shape(shape, n));
    py::array_t<float> x_future(x_future_shape(shape, n));
    const std::int64_t* idx = positions.data();
    float* x_out = x.mutable_data();
    float* y_out = shape.n_targets != 0 ? y.mutable_data() : nullptr;
    const std::size_t window_floats = wd->window_floats();
    const auto y_floats = static_cast<std::size_t>(shape.target_floats());
    const auto xf_floats = static_cast<std::size_t>(shape.future_floats());
    float* xf_out = xf_floats != 0 ? x_future.mutable_data() : nullptr;
    // Part by part, with a check for signals between parts, so that Ctrl-C stops a take of
    // millions of windows.
    const std::size_t window_bytes = (window_floats + y_floats + xf_floats) * sizeof(float);
    const std::size_t part = std::clamp<std::size_t>(
        take_part_bytes / std::max<std::size_t>(window_bytes, 1), 1, take_chunk_windows);
    for (std::size_t first = 0; first < n; first += part) {
        const std::size_t count = std::min(part, n - first);
        vt::Status gathered;
        {
            InterpreterUnlocked unlocked;
            gathered = wd->gather(idx + first, count, x_out + first * window_floats,
                                  y_out != nullptr ? y_out + first * y_floats : nullptr,
                                  wd->source().thread_count,
                                  xf_out != nullptr ? xf_out + first * xf_floats : nullptr);
        }
        if (!gathered.ok()) {
            throw_gather_failure(gathered);
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
    py::array codes = ticker_codes(*wd, idx, n);
    py::object statics = static_of(*wd, idx, n);
    return Batch{std::move(x),      std::move(y),        std::move(positions),
                 std::move(codes),  std::move(x_future), padded_flags(nullptr, n),
                 std::move(statics)};
}

py::tuple get_item(const vt::WindowDataset& wd, std::int64_t i) {
    const std::int64_t position = checked_position(i, wd.size());
    const vt::WindowShape& shape = wd.shape();
    py::array_t<float> x(
        {static_cast<py::ssize_t>(shape.seq_length), static_cast<py::ssize_t>(shape.n_features)});
    std::vector<py::ssize_t> y_extents{0, 0};
    if (shape.n_targets != 0) {
        y_extents = {static_cast<py::ssize_t>(shape.horizon()),
                     static_cast<py::ssize_t>(shape.n_targets)};
    }
    py::array_t<float> y(y_extents);
    // Known and calendar inputs of the target rows: a third element, as Batch.X_future.
    const bool future = shape.future_floats() != 0;
    py::array_t<float> x_future(std::vector<py::ssize_t>{0, 0});
    if (future) {
        x_future = py::array_t<float>({static_cast<py::ssize_t>(shape.future_steps()),
                                       static_cast<py::ssize_t>(shape.n_future)});
    }
    const vt::Status gathered =
        wd.gather(&position, 1, x.mutable_data(), shape.n_targets != 0 ? y.mutable_data() : nullptr,
                  1, future ? x_future.mutable_data() : nullptr);
    if (!gathered.ok()) {
        throw_gather_failure(gathered);
    }
    if (future) {
        return py::make_tuple(std::move(x), std::move(y), std::move(x_future));
    }
    return py::make_tuple(std::move(x), std::move(y));
}

// The window metadata as columns, in the form of Dataset.meta_arrays(): int32 codes into the
// dataset's ticker code table, int64 rows with -1 for an absent target bound, the times of the
// window's bounding rows.
py::dict meta_arrays(const vt::WindowDataset& wd) {
    const auto n = static_cast<py::ssize_t>(wd.size());
    const vt::WindowIndex& index = wd.index();
    const vt::WindowShape& shape = wd.shape();
    MetaColumns columns(n);
    const MetaColumns::RowColumns rows = columns.row_columns();
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto a = static_cast<std::size_t>(i);
        rows.set(i, wd.ticker_code(a), vt::window_rows(shape, index, a));
    }
    if (vt::Status read = wd.window_times(columns.time_columns()); !read.ok()) {
        throw StatusError(read.code, read.message);
    }
    return columns.into_dict(py::cast(wd.ticker_table()));
}

// A JSON value as Python holds it: objects as dicts in their order, arrays as tuples.
py::object to_python(const nlohmann::ordered_json& value) {
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
        py::dict out;
        for (const auto& [key, item] : value.items()) {
            out[py::str(key)] = to_python(item);
        }
        return out;
    }
    case nlohmann::ordered_json::value_t::array: {
        py::tuple out(value.size());
        for (std::size_t k = 0; k < value.size(); ++k) {
            out[k] = to_python(value[k]);
        }
        return out;
    }
    case nlohmann::ordered_json::value_t::string:
        return py::str(value.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
        return py::int_(value.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
        return py::int_(value.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
        return py::float_(value.get<double>());
    default:
        return py::none();
    }
}

// A Python value as JSON: dicts with text keys, lists and tuples, text, flags, integers (also
// any object with __index__), floats and None. Anything else becomes an empty object, which no
// reader takes for a value, so the reader refuses it when it reads it.
nlohmann::ordered_json to_json(const py::handle& value) {
    using Json = nlohmann::ordered_json;
    if (value.is_none()) {
        return nullptr;
    }
    if (py::isinstance<py::bool_>(value)) {
        return value.cast<bool>();
    }
    if (py::isinstance<py::str>(value)) {
        return value.cast<std::string>();
    }
    if (py::isinstance<py::float_>(value)) {
        return value.cast<double>();
    }
    if (PyIndex_Check(value.ptr()) != 0) {
        const py::int_ number(py::reinterpret_borrow<py::object>(value));
        if (number < py::int_(0)) {
            try {
                return number.cast<std::int64_t>();
            } catch (const py::cast_error&) {
                return Json::object();
            }
        }
        try {
            return number.cast<std::uint64_t>();
        } catch (const py::cast_error&) {
            return Json::object();
        }
    }
    if (py::isinstance<py::dict>(value)) {
        Json out = Json::object();
        for (const auto& [key, item] : value.cast<py::dict>()) {
            if (py::isinstance<py::str>(key)) {
                out[key.cast<std::string>()] = to_json(item);
            }
        }
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        Json out = Json::array();
        for (const py::handle item : value) {
            out.push_back(to_json(item));
        }
        return out;
    }
    return Json::object();
}

// The batches of one epoch (a vantrel::BatchIterator), prepared ahead on the stream's thread,
// which starts with the first call of next(). Any number of Python threads may draw from one
// iterator: each batch goes to exactly one of them. An iterator inherited by a forked process
// goes on in that process from where it stood at the fork, with a thread and a lock of its own.
class BatchIterator {
public:
    explicit BatchIterator(vt::BatchIterator&& batches)
        : batches_(std::move(batches)), mutex_(std::make_unique<std::timed_mutex>()) {
        if (const auto& table = batches_.dataset()->static_covariates()) {
            static_names_ = static_names(*table);
        }
    }

    std::int64_t batch_count() const { return batches_.batch_count(); }

    py::object state_dict(std::optional<std::int64_t> batches) const {
        return to_python(vt::batch_state_to_json(unwrap(batches_.state(batches), "state_dict")));
    }

    Batch next() {
        // Runs with the interpreter lock held and never releases it, so no other thread of a
        // forked child sees a half-adopted iterator; the parent's lock stays untouched there.
        if (batches_.adopt_after_fork()) {
            static_cast<void>(mutex_.release());
            mutex_ = std::make_unique<std::timed_mutex>();
        }
        // One caller at a time. The mutex is only ever waited for without the interpreter lock,
        // so its holder can always take the interpreter lock back; a long wait still lets the
        // signal handlers run.
        std::unique_lock serial(*mutex_, std::defer_lock);
        for (;;) {
            bool locked = false;
            {
                InterpreterUnlocked unlocked;
                locked = serial.try_lock_for(signal_check_interval);
            }
            if (locked) {
                break;
            }
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
        vt::WindowBatch batch;
        for (;;) {
            vt::BatchStream::Next got;
            {
                InterpreterUnlocked unlocked;
                got = unwrap(batches_.receive(batch, signal_check_interval), "batches");
            }
            if (got == vt::BatchStream::Next::Ready) {
                // Counted with the interpreter lock held, so that a fork (which holds it too)
                // sees a count that matches the batches handed out.
                batches_.count_received();
                return to_python(std::move(batch), *batches_.dataset(),
                                 static_names_ ? &*static_names_ : nullptr);
            }
            if (got == vt::BatchStream::Next::Done) {
                throw py::stop_iteration();
            }
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
    }

    ~BatchIterator() {
        if (batches_.forked()) {
            // The lock may be held by a thread that is not in this process: the child leaves
            // it alone (and the iterator leaves the parent's stream alone).
            static_cast<void>(mutex_.release());
            return;
        }
        // The preparing thread never takes the interpreter lock, so waiting for it without the
        // lock is safe.
        InterpreterUnlocked unlocked;
        batches_.release();
    }

private:
    vt::BatchIterator batches_;
    // Serialises next(); replaced (never destroyed) in a forked child.
    std::unique_ptr<std::timed_mutex> mutex_;
    // The static column names and vocabularies every batch of the epoch shares.
    std::optional<StaticNames> static_names_;
};

std::unique_ptr<BatchIterator>
make_batches(const WindowDatasetPtr& wd, std::int64_t batch_size, bool shuffle,
             std::optional<std::uint64_t> seed, std::int64_t epoch, bool drop_last,
             std::optional<std::pair<std::int64_t, std::int64_t>> shard, const py::object& state,
             std::optional<std::pair<std::int64_t, std::int64_t>> worker,
             const std::optional<std::string>& permutation) {
    vt::BatchRequest request;
    request.batch_size = batch_size;
    request.shuffle = shuffle;
    request.seed = seed;
    request.epoch = epoch;
    request.drop_last = drop_last;
    request.shard = shard;
    request.worker = worker;
    if (permutation) {
        request.permutation = unwrap(vt::permutation_named(*permutation), "batches");
    }
    if (!state.is_none()) {
        if (!py::isinstance<py::dict>(state)) {
            throw py::type_error("state must be a dict from BatchIterator.state_dict()");
        }
        request.state = unwrap(vt::batch_state_from_json(to_json(state)), "batches");
    }
    return std::make_unique<BatchIterator>(unwrap(vt::BatchIterator::open(wd, request), "batches"));
}

py::dict window_dataset_state(const vt::WindowDataset& wd) {
    const vt::WindowSource& source = wd.source();
    py::dict state;
    state["manifest"] = record_state(source.manifest);
    state["percentage"] = source.percentage;
    state["seed"] = source.seed;
    state["thread_count"] = source.thread_count;
    state["shuffle"] = vt::shuffle_of_window_order(source.order);
    if (source.time_range) {
        state["time_range"] =
            py::make_tuple(py::cast(source.time_range->start), py::cast(source.time_range->end));
    } else {
        state["time_range"] = py::none();
    }
    // The encoded table of the tickers, which may come from a static table given to the load
    // rather than from the manifest.
    state["static"] = static_to_python(std::optional<vt::StaticCovariates>(wd.static_covariates()));
    // The ticker code table, which the manifest restricted to some tickers no longer tells.
    state["tickers"] = wd.ticker_table();
    return state;
}

// Opens the dataset a pickled state describes: the same windows, read again from the files.
vt::WindowDataset window_dataset_from_state(const py::dict& state) {
    const vt::ManifestContent manifest =
        record_from_state<vt::ManifestContent>(state["manifest"].cast<py::dict>());
    const auto percentage = state["percentage"].cast<double>();
    const auto seed = state["seed"].cast<std::uint64_t>();
    const auto thread_count = state["thread_count"].cast<unsigned>();
    // States pickled before the order was recorded had the drawn order.
    const bool shuffle = !state.contains("shuffle") || state["shuffle"].cast<bool>();
    // States pickled before the table was recorded take that of their manifest.
    const std::optional<std::vector<std::string>> table =
        state.contains("tickers") ? std::optional<std::vector<std::string>>(
                                        state["tickers"].cast<std::vector<std::string>>())
                                  : std::nullopt;
    vt::LoadOptions options;
    options.ticker_table = table ? &*table : nullptr;
    options.percentage = percentage;
    options.seed = seed;
    options.time_range = to_time_range(state["time_range"]);
    options.order = vt::window_order_of_shuffle(shuffle);
    options.thread_count = thread_count;
    vt::WindowDataset wd = call_interruptible("open_dataset", [&](const vt::RunControl& control) {
        options.control = control;
        return vt::open_dataset(manifest, options);
    });
    if (state.contains("static") && !state["static"].is_none()) {
        wd.set_static_covariates(static_from_python(state["static"].cast<const StaticRecord&>()));
    }
    return wd;
}

std::string shape_text(const std::vector<py::ssize_t>& extents) {
    std::string text = "(";
    for (std::size_t i = 0; i < extents.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(extents[i]);
    }
    return text + ")";
}

} // namespace
} // namespace quarnel_bindings

QUARNEL_CONSTRUCTED_ONLY(quarnel_bindings::Batch)
QUARNEL_CONSTRUCTED_ONLY(quarnel_bindings::BatchIterator)

namespace quarnel_bindings {
namespace {

// WindowDataset.inverse_targets or WindowDataset.inverse_features, as `part` says.
auto window_dataset_inverse(vt::ScaledValues part) {
    return [part](const WindowDatasetPtr& wd, const py::object& pred, const py::object& index) {
        const auto columns = static_cast<std::size_t>(
            part == vt::ScaledValues::Targets ? wd->shape().n_targets : wd->shape().n_features);
        return unscaled_copy(
            pred, index, columns, part,
            [&](const std::int64_t* idx, std::size_t n, std::size_t steps, double* values) {
                return wd->inverse_scale(part, idx, n, steps, values);
            });
    };
}

void bind_batch(py::module_& m) {
    py::class_<Batch>(
        m, "Batch",
        "Windows cut from a WindowDataset: X (n, seq_length, n_features) and Y "
        "(n, horizon, targets), or (0, 0, 0) without a target column, and "
        "X_future (n, horizon, n_known), the known-ahead values of the target "
        "rows, or (0, 0, 0) without them, float32 arrays that own their memory; "
        "index, the int64 window positions; "
        "ticker, the int32 code of each window's ticker in WindowDataset.tickers (the "
        "dataset's ticker code table); "
        "and padded, True for each window that repeats one of the epoch's first "
        "windows so that every rank gets as many as the others")
        .def_readonly("X", &Batch::X)
        .def_readonly("Y", &Batch::Y)
        .def_readonly("index", &Batch::index)
        .def_readonly("ticker", &Batch::ticker)
        .def_readonly("X_future", &Batch::X_future)
        .def_readonly("padded", &Batch::padded)
        .def_readonly("static", &Batch::statics,
                      "The static covariates of each window's ticker (a Static, one row per "
                      "window), or None when the dataset has none")
        .def("__len__", [](const Batch& batch) { return batch.index.size(); })
        .def("__repr__",
             [](const Batch& batch) {
                 const auto extents = [](const py::array& a) {
                     return shape_text(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
                 };
                 return "Batch(n=" + std::to_string(batch.index.size()) +
                        ", X=" + extents(batch.X) + ", Y=" + extents(batch.Y) + ")";
             })
        .def(py::pickle(
            [](const Batch& batch) {
                return py::make_tuple(batch.X, batch.Y, batch.index, batch.ticker, batch.X_future,
                                      batch.padded, batch.statics);
            },
            [](const py::tuple& state) {
                if (state.size() < 3 || state.size() > 7) {
                    throw std::runtime_error("Invalid Batch state");
                }
                py::array index = state[2].cast<py::array>();
                // A batch pickled before it carried the tickers: -1, no code known.
                py::array ticker = state.size() >= 4
                                       ? state[3].cast<py::array>()
                                       : py::array(py::array_t<std::int32_t>(index.size()));
                if (state.size() == 3) {
                    std::fill_n(static_cast<std::int32_t*>(ticker.mutable_data()), index.size(),
                                -1);
                }
                // A batch pickled before it carried X_future: (0, 0, 0), as without one.
                py::array x_future =
                    state.size() >= 5
                        ? state[4].cast<py::array>()
                        : py::array(py::array_t<float>(std::vector<py::ssize_t>{0, 0, 0}));
                // A batch pickled before it carried repeat flags: nothing repeated.
                py::array padded =
                    state.size() == 6
                        ? state[5].cast<py::array>()
                        : padded_flags(nullptr, static_cast<std::size_t>(index.size()));
                // A batch pickled before it carried static covariates has none.
                py::object statics = state.size() == 7 ? py::object(state[6]) : py::none();
                return Batch{state[0].cast<py::array>(), state[1].cast<py::array>(),
                             std::move(index),           std::move(ticker),
                             std::move(x_future),        std::move(padded),
                             std::move(statics)};
            }));
}

void bind_batch_iterator(py::module_& m) {
    py::class_<BatchIterator>(m, "BatchIterator",
                              "The batches of one epoch; the next one is prepared in the "
                              "background while the current one is used")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &BatchIterator::next)
        .def("__len__", &BatchIterator::batch_count)
        .def("state_dict", &BatchIterator::state_dict, py::arg("batches") = py::none(),
             "Where the epoch stands, as a small JSON-ready dict that batches(state=...) "
             "continues from: the dataset's fingerprint (which does not depend on where it "
             "lies), the load's seed, percentage, time range and order, the settings, and "
             "position, the "
             "windows of the epoch's order consumed by all ranks together. batches: how many "
             "of the rank's batches were consumed since this iterator's start (default: the "
             "ones this iterator handed out; required for a worker's iterator)");
}

void bind_window_dataset(py::module_& m) {
    py::class_<vt::WindowDataset, WindowDatasetPtr> cls(
        m, "WindowDataset",
        "The windows of a built dataset without materialising them: each ticker's scaled rows "
        "once, every window cut on demand with the values get_dataset would give");
    // The extents as Dataset gives them, and by the same methods.
    cls.def("__len__", &vt::WindowDataset::n_windows)
        .def("n_windows", &vt::WindowDataset::n_windows)
        .def("seq_length", &vt::WindowDataset::seq_length)
        .def("n_features", &vt::WindowDataset::n_features)
        .def("n_target_features", &vt::WindowDataset::n_target_features)
        .def("horizon", &vt::WindowDataset::horizon)
        .def("aligned_by_window_and_time", &vt::WindowDataset::aligned_by_window_and_time)
        .def_property_readonly(
            "tickers", [](const vt::WindowDataset& wd) { return wd.ticker_table(); },
            "The ticker code table: every ticker name of the dataset's manifest in sorted "
            "order, whichever tickers this load holds; a window's ticker code (Batch.ticker, "
            "meta_arrays()['ticker']) is its position here")
        .def_property_readonly(
            "static",
            [](const vt::WindowDataset& wd) {
                std::vector<std::int64_t> all(static_cast<std::size_t>(wd.size()));
                std::iota(all.begin(), all.end(), std::int64_t{0});
                return static_of(wd, all.data(), all.size());
            },
            "The static covariates of every window's ticker (a Static, one row per window), or "
            "None when the dataset has none")
        .def_property_readonly(
            "seed", [](const vt::WindowDataset& wd) { return wd.source().seed; },
            "The seed the windows were drawn with (drawn from the system when none was given)")
        .def_property_readonly(
            "nbytes", [](const vt::WindowDataset& wd) { return wd.memory_bytes(); },
            "Bytes held by the ticker rows and the window index")
        .def("meta_arrays", &meta_arrays,
             "The window metadata as NumPy arrays, as Dataset.meta_arrays() gives them: rows "
             "with end_row inclusive and target_end exclusive, and the datetime64[ns] times of "
             "rows start_row, end_row, target_start and target_end - 1 (NaT without a target)")
        .def("__getitem__", &get_item, py::arg("i"),
             "Window i as (x, y): x float32 (seq_length, n_features), y float32 "
             "(horizon, targets), or (0, 0) without a target column; a dataset with known or "
             "calendar inputs of the target rows gives (x, y, x_future), x_future float32 "
             "(horizon, n_future) as one window of Batch.X_future")
        .def("take", &take, py::arg("indices"),
             "The windows at `indices` (a one-dimensional integer array or sequence; negative "
             "positions count from the end) as a Batch")
        .def("inverse_targets", window_dataset_inverse(vt::ScaledValues::Targets), py::arg("pred"),
             py::arg("index") = py::none(),
             "Maps an array shaped like a batch's Y back to raw units by each window's own "
             "ticker's target scalers; index gives the window of each row, as Batch.index does "
             "(None: row k is window k). A float64 copy; targets the dataset holds raw come back "
             "unchanged")
        .def("inverse_features", window_dataset_inverse(vt::ScaledValues::Features),
             py::arg("pred"), py::arg("index") = py::none(),
             "Maps an array shaped like a batch's X back to raw units by each window's own "
             "ticker's feature scalers; index as for inverse_targets. A float64 copy")
        .def("batches", &make_batches, py::arg("batch_size"), py::arg("shuffle") = true,
             py::arg("seed") = py::none(), py::arg("epoch") = 0, py::arg("drop_last") = false,
             py::arg("shard") = py::none(), py::arg("state") = py::none(),
             py::arg("worker") = py::none(), py::arg("permutation") = py::none(),
             "The batches of one epoch. With shuffle the order is a permutation drawn from "
             "(seed, epoch), the same on every machine; without a seed a fresh one is drawn. "
             "Without shuffle the windows come in the dataset's own order, positions 0, 1, ...: "
             "for a dataset opened with shuffle=False, each ticker's windows in time order and "
             "the tickers in manifest order. The order is cut into global batches of "
             "batch_size x world_size windows; shard=(rank, world_size) takes positions rank, "
             "rank + world_size, ... of each, so the global order is the same for every world "
             "size, and every rank gets as many batches: without drop_last the last global "
             "batch is completed by repeating the epoch's first windows (fewer than world_size, "
             "marked in Batch.padded; one process never gets repeats), with drop_last it is "
             "left out unless whole. state, from BatchIterator.state_dict(), continues an epoch "
             "where it stood (any shard, which then sets the new rank and world size; the seed "
             "comes from the state). worker=(id, n_workers) takes batches id, id + n_workers, "
             "... of the rank. permutation (default 'keyed', or the state's) is how the shuffle "
             "is drawn: 'keyed' computes each position on its own, so an epoch resumes "
             "anywhere in constant time and no order array is held; 'fisher-yates' is the "
             "order of earlier releases, whose resume replays the shuffle up to the position")
        .def(
            "to_dataset",
            [](const WindowDatasetPtr& wd) {
                return call_interruptible("to_dataset", [&](const vt::RunControl& control) {
                    return wd->to_dataset(wd->source().thread_count, control);
                });
            },
            "Every window materialised: the Dataset get_dataset returns for the same arguments")
        .def("__repr__",
             [](const vt::WindowDataset& wd) {
                 const vt::WindowShape& shape = wd.shape();
                 return "WindowDataset(n_windows=" + std::to_string(wd.size()) +
                        ", seq_length=" + std::to_string(shape.seq_length) +
                        ", n_features=" + std::to_string(shape.n_features) +
                        ", horizon=" + std::to_string(shape.horizon()) + ", tickers=<" +
                        std::to_string(wd.ticker_table().size()) + " items>)";
             })
        .def(py::pickle(&window_dataset_state, &window_dataset_from_state));
}

// One open_dataset overload: `Source` is the manifest as an object or as the path of its file,
// whose argument is called `source_name`.
template <class Source>
void def_open_dataset(py::module_& m, const char* source_name, const char* doc) {
    m.def(
        "open_dataset",
        [](const Source& source, double percentage, unsigned thread_count,
           std::optional<std::uint64_t> seed, const py::object& time_range,
           const std::optional<std::vector<std::string>>& tickers,
           const std::optional<py::function>& progress, bool shuffle,
           const py::object& static_table, const std::string& static_ticker_column) {
            return load_from(
                "open_dataset", source,
                load_options(percentage, thread_count, seed, time_range, tickers, shuffle),
                static_table, static_ticker_column, progress,
                [](const Source& owned, const vt::LoadOptions& options) {
                    return vt::open_dataset(owned, options);
                });
        },
        py::arg(source_name), py::arg("percentage") = 1.0, py::arg("thread_count") = 0,
        py::kw_only(), py::arg("seed") = py::none(), py::arg("time_range") = py::none(),
        py::arg("tickers") = py::none(), py::arg("progress") = py::none(),
        py::arg("shuffle") = true, py::arg("static") = py::none(),
        py::arg("static_ticker_column") = "ticker", doc);
}

void bind_open_dataset(py::module_& m) {
    def_open_dataset<vt::ManifestContent>(
        m, "manifest",
        "Open the windows of a dataset from a manifest object without materialising them; with "
        "tickers, only the windows of those tickers. The windows come in get_dataset's order "
        "for the same arguments (with shuffle=False each ticker's in time order). static replaces "
        "recorded static covariates as for get_dataset");
    def_open_dataset<std::filesystem::path>(
        m, "manifest_path",
        "Open the windows of a dataset from a manifest file path without materialising them; "
        "with tickers, only the windows of those tickers. The windows come in get_dataset's "
        "order for the same arguments (with shuffle=False each ticker's in time order)");
}

} // namespace

void register_window_dataset(py::module_& m) {
    bind_batch(m);
    bind_batch_iterator(m);
    bind_window_dataset(m);
    bind_open_dataset(m);
}

} // namespace quarnel_bindings
