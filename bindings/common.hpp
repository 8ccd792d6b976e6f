#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cxxabi.h>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/merge.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/status.hpp"
#include "vantrel/ticker_stats.hpp"
#include "vantrel/window_dataset.hpp"

namespace py = pybind11;
namespace vt = vantrel;

namespace quarnel_bindings {

/// Loads a bound class only from an instance whose C++ value exists. `cls.__new__(cls)` makes
/// an instance without running `__init__`, and pybind11 would hand its methods uninitialised
/// memory; using such an instance raises TypeError instead. An instance has a value when its
/// holder was constructed (by `__init__`, unpickling, a cast that hands over ownership, or the
/// record lists) or when pybind11 registered it as a reference to a C++ value.
template <class T> class ConstructedOnlyCaster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle src, bool convert) {
        if (!py::detail::type_caster_base<T>::load(src, convert)) {
            return false;
        }
        if (this->value != nullptr && !has_value(src)) {
            throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                                 " object was made without __init__ and holds no value");
        }
        return true;
    }

private:
    bool has_value(py::handle src) const {
        if (PyObject_TypeCheck(src.ptr(), this->typeinfo->type) == 0) {
            // Converted implicitly from another object: the value is a temporary made for it.
            return true;
        }
        auto* instance = reinterpret_cast<py::detail::instance*>(src.ptr());
        const py::detail::value_and_holder v_h =
            instance->get_value_and_holder(this->typeinfo, /*throw_if_missing=*/false);
        if (v_h && v_h.holder_constructed()) {
            return true;
        }
        return static_cast<bool>(
            py::detail::find_registered_python_instance(this->value, this->typeinfo));
    }
};

} // namespace quarnel_bindings

/// Makes `type` load through ConstructedOnlyCaster. Every translation unit that converts `type`
/// must see this before its first use.
#define QUARNEL_CONSTRUCTED_ONLY(type)                                                             \
    namespace pybind11::detail {                                                                   \
    template <> class type_caster<type> : public quarnel_bindings::ConstructedOnlyCaster<type> {}; \
    }

namespace quarnel_bindings {
/// The Python Status record: a plain ok flag and message a caller can set freely, unlike the
/// library's Status, whose being ok is its code.
struct StatusRecord {
    bool ok = true;
    std::string message;
};
} // namespace quarnel_bindings

QUARNEL_CONSTRUCTED_ONLY(vantrel::TimeMode)
QUARNEL_CONSTRUCTED_ONLY(vantrel::ScalerKind)
QUARNEL_CONSTRUCTED_ONLY(vantrel::TargetAlignment)
QUARNEL_CONSTRUCTED_ONLY(quarnel_bindings::StatusRecord)
QUARNEL_CONSTRUCTED_ONLY(vantrel::DatasetConfig)
QUARNEL_CONSTRUCTED_ONLY(vantrel::ColumnStats)
QUARNEL_CONSTRUCTED_ONLY(vantrel::ScalerParams)
QUARNEL_CONSTRUCTED_ONLY(vantrel::FittedScaler)
QUARNEL_CONSTRUCTED_ONLY(vantrel::FeatureScalerParams)
QUARNEL_CONSTRUCTED_ONLY(vantrel::TickerStats)
QUARNEL_CONSTRUCTED_ONLY(vantrel::ManifestContent)
QUARNEL_CONSTRUCTED_ONLY(vantrel::WindowMeta)
QUARNEL_CONSTRUCTED_ONLY(vantrel::Dataset)
QUARNEL_CONSTRUCTED_ONLY(vantrel::WindowDataset)

namespace quarnel_bindings {

/// A failed Status on its way to Python: raised as the quarnel exception class of its code.
struct StatusError : std::runtime_error {
    StatusError(vt::ErrorCode error_code, const std::string& message)
        : std::runtime_error(message), code(error_code) {}
    vt::ErrorCode code;
};

/// Moves the value out of a successful Result, or throws its message (or "<function> failed")
/// as the exception class of its code.
template <class T> T unwrap(vt::Result<T>&& result, const char* function_name) {
    if (result.status.ok() && result.value.has_value()) {
        return std::move(*result.value);
    }
    throw StatusError(result.status.code, result.status.message.empty()
                                              ? std::string(function_name) + " failed"
                                              : result.status.message);
}

/// Never returns: the calling thread sleeps until the process ends.
[[noreturn]] inline void park_thread() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

/// Takes the interpreter lock back for `state` (as PyEval_SaveThread returned it). The
/// interpreter ends a thread that comes back while it shuts down (a daemon thread at exit) by
/// unwinding it as pthread_exit does; that unwinding aborts the process when it meets a noexcept
/// destructor or a catch (...) on its way, so such a thread is parked here instead and simply
/// never runs again, as the interpreter intends.
inline void retake_interpreter(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

/// Releases the interpreter lock for its lifetime, as py::gil_scoped_release does, and takes
/// it back through retake_interpreter, so that leaving the scope during interpreter shutdown
/// parks the thread rather than aborting the process.
class InterpreterUnlocked {
public:
    InterpreterUnlocked() : state_(PyEval_SaveThread()) {}
    ~InterpreterUnlocked() { retake_interpreter(state_); }
    InterpreterUnlocked(const InterpreterUnlocked&) = delete;
    InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

    /// Holds the lock again for its own lifetime, inside the span of an InterpreterUnlocked on
    /// the same thread (a watcher called by the library while it works).
    class Relocked {
    public:
        explicit Relocked(InterpreterUnlocked& outer) : outer_(outer) {
            retake_interpreter(outer_.state_);
        }
        ~Relocked() { outer_.state_ = PyEval_SaveThread(); }
        Relocked(const Relocked&) = delete;
        Relocked& operator=(const Relocked&) = delete;

    private:
        InterpreterUnlocked& outer_;
    };

private:
    PyThreadState* state_;
};

/// Runs `call(control)` with the interpreter lock released and unwraps its Result once the lock
/// is back; `call` must not reach anything a Python thread can change (callers copy such inputs
/// first). While the library's workers run, the waiting thread takes the interpreter lock every
/// 50 ms to let Python run its signal handlers, so Ctrl-C stops the work; the exception a handler
/// raises (KeyboardInterrupt) is raised here once the workers have stopped.
///
/// A `progress` callable other than None is called as progress(done, total) from the same
/// watcher: at its first poll, then at most every 100 ms, and once with done == total when the
/// work is done (also when the last poll came sooner). An exception it raises stops the work as
/// Ctrl-C does and is raised here.
template <class F>
auto call_interruptible(const char* function_name, F&& call,
                        const py::object& progress = py::none()) {
    using Clock = std::chrono::steady_clock;
    constexpr auto progress_interval = std::chrono::milliseconds(100);
    std::optional<py::error_already_set> raised;
    // The last progress handed to the callable, and when.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> reported;
    Clock::time_point reported_at;
    // Called with the interpreter lock held; false once the callable raised.
    const auto report = [&](std::uint64_t done, std::uint64_t total) {
        try {
            progress(done, total);
        } catch (py::error_already_set& error) {
            raised.emplace(std::move(error));
            return false;
        }
        reported.emplace(done, total);
        reported_at = Clock::now();
        return true;
    };
    // The span in which `call` runs without the lock; the watcher runs on the same thread.
    InterpreterUnlocked* unlocked = nullptr;
    vt::RunControl control;
    control.watch = [&](const vt::Progress& now) {
        InterpreterUnlocked::Relocked locked(*unlocked);
        if (PyErr_CheckSignals() != 0) {
            raised.emplace();
            return false;
        }
        if (progress.is_none()) {
            return true;
        }
        const bool finished = now.done == now.total;
        const bool due = !reported || Clock::now() - reported_at >= progress_interval ||
                         (finished && reported->first != now.total);
        if (due && reported != std::pair{now.done, now.total} && !report(now.done, now.total)) {
            return false;
        }
        // A signal raised while the callable ran (by the callable itself, say) stops the work
        // now rather than at the next poll.
        if (PyErr_CheckSignals() != 0) {
            raised.emplace();
            return false;
        }
        return true;
    };
    auto result = [&] {
        InterpreterUnlocked released;
        unlocked = &released;
        return std::forward<F>(call)(static_cast<const vt::RunControl&>(control));
    }();
    if (raised) {
        throw std::move(*raised);
    }
    // A call whose end was not reported yet (it ended between polls) reports it now.
    if (result.is_ok() && !progress.is_none() && reported && reported->first != reported->second &&
        !report(reported->second, reported->second)) {
        throw std::move(*raised);
    }
    return unwrap(std::move(result), function_name);
}

/// The optional `progress=` argument of a long call, as call_interruptible takes it.
inline py::object callable_or_none(const std::optional<py::function>& progress) {
    return progress ? py::object(*progress) : py::object(py::none());
}

/// Nanoseconds since the epoch of a time from Python, absent for None. Takes a datetime.datetime
/// (naive counts as UTC, aware is moved to UTC), a datetime.date (midnight UTC), a
/// numpy.datetime64 of any unit, a pandas Timestamp, integer nanoseconds (int or a NumPy integer,
/// not bool) and text in any form of vantrel::parse_time_text. Raises TypeError for another type
/// and ValueError for text that is no time, NaT or a time outside int64 nanoseconds, naming
/// `argument` and the value.
std::optional<std::int64_t> time_to_ns(py::handle value, const char* argument);

/// Nanoseconds of a duration from Python, absent for None: a datetime.timedelta (a pandas
/// Timedelta to the nanosecond), a numpy.timedelta64 of any unit, integer nanoseconds (int or a
/// NumPy integer, not bool) or text as vantrel::parse_duration reads it ("4D", "90min"). Raises
/// TypeError for another type, ValueError for NaT or a duration outside int64 nanoseconds, and
/// the failure of parse_duration (ConfigError) for text it refuses, naming `argument`.
std::optional<std::int64_t> duration_to_ns(py::handle value, const char* argument);

/// The `time_range=(start, end)` argument: None, or a pair of times as time_to_ns takes them,
/// either side None for open.
std::optional<vt::TimeRange> to_time_range(py::handle range);

/// The load options of the keywords that get_dataset and open_dataset share; the watcher is
/// set by the call.
inline vt::LoadOptions load_options(double percentage, unsigned thread_count,
                                    std::optional<std::uint64_t> seed,
                                    const py::object& time_range,
                                    const std::optional<std::vector<std::string>>& tickers,
                                    bool shuffle) {
    vt::LoadOptions options;
    options.percentage = percentage;
    options.seed = seed;
    options.time_range = to_time_range(time_range);
    options.tickers = tickers;
    options.order = vt::window_order_of_shuffle(shuffle);
    options.thread_count = thread_count;
    return options;
}

/// Unscales `n` windows of `steps` x columns values in place, window k those of window
/// `index[k]` (of window k when `index` is null); an inverse function of a dataset.
using Unscale = std::function<vt::Status(const std::int64_t* index, std::size_t n,
                                         std::size_t steps, double* values)>;

/// A float64 copy of `values`, an array shaped (windows, ..., columns) like X or Y as `part`
/// says, unscaled by `unscale` with the window positions of `index` (None: window k is window k);
/// raises ValueError or TypeError for a shape or index that does not fit, the error of the
/// failure's code otherwise (defined in bindings/inverse.cpp).
py::object unscaled_copy(const py::object& values, const py::object& index, std::size_t columns,
                         vt::ScaledValues part, const Unscale& unscale);

/// Registers quarnel.Error (a RuntimeError) and its class for each kind of failure, and makes
/// a failed Status raise its class; every C++ exception whose message is not UTF-8 raises its
/// usual Python type, with the undecodable bytes escaped.
void register_errors(py::module_& m);
/// Registers TimeLike and DurationLike, the unions of the types time_to_ns and duration_to_ns
/// take.
void register_time_values(py::module_& m);
/// Registers TimeMode, ScalerKind, TargetAlignment, Status, DatasetConfig and create_config.
void register_config(py::module_& m);
/// Registers ColumnStats, ScalerParams, FittedScaler, FeatureScalerParams, inverse_transform_value.
void register_scaling(py::module_& m);
/// Registers TickerStats and ManifestContent.
void register_manifest(py::module_& m);
/// The Static record of static covariates (static_covariates.cpp).
void register_static_covariates(py::module_& m);
/// Registers WindowMeta and Dataset (with its array views).
void register_dataset(py::module_& m);
/// Registers build_dataset, get_dataset and get_feature_scaler.
void register_functions(py::module_& m);
/// Registers Batch, BatchIterator, WindowDataset and open_dataset.
void register_window_dataset(py::module_& m);
/// Registers PredictionSet, get_prediction_windows and WindowDataset.get_prediction_windows.
void register_prediction(py::module_& m);
/// Registers merge_manifests.
void register_shards(py::module_& m);

} // namespace quarnel_bindings
