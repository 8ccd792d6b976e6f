#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vantrel {

/// What kind of expected failure a Status reports, so that a caller can act on the kind
/// (the Python module raises one exception class per kind) without reading the message.
enum class ErrorCode {
    /// No failure.
    None,
    /// A failure of no particular kind.
    Failed,
    /// An argument or a configuration value out of its range.
    InvalidArgument,
    /// A file or directory that the call needs does not exist.
    NotFound,
    /// An input file that cannot be read as what it should be (its header, cells, columns).
    InputFormat,
    /// A built dataset that disagrees with itself or with its input: rebuild it.
    InconsistentDataset,
    /// The output directory is locked by another build.
    Busy,
    /// The caller asked the run to stop.
    Interrupted,
    /// Reading or writing failed at the system level (no space, no permission).
    IO,
};

/// Outcome of an operation: ok with an empty message, or a failure with its reason.
struct Status {
    bool ok = true;
    std::string message;
    /// The kind of failure; None when ok.
    ErrorCode code = ErrorCode::None;

    /// A failure of kind `code` saying `message`.
    static Status failure(ErrorCode code, std::string message) {
        return Status{false, std::move(message), code};
    }
};

/// A failed Status thrown where it cannot be returned, such as from the thread that prepares
/// batches ahead of their reader: the catcher gets its kind as well as its message.
class StatusException : public std::runtime_error {
public:
    explicit StatusException(Status failed)
        : std::runtime_error(failed.message), status_(std::move(failed)) {}
    const Status& status() const { return status_; }

private:
    Status status_;
};

/// A value on success, or a failed Status with its message.
template <class T> struct Result {
    std::optional<T> value;
    Status status;

    /// Builds a success holding `v`.
    static Result success(T v) {
        Result r;
        r.value.emplace(std::move(v));
        return r;
    }

    /// Builds a failure carrying `message`.
    static Result failure(std::string message) {
        return failure(ErrorCode::Failed, std::move(message));
    }

    /// Builds a failure of kind `code` carrying `message`.
    static Result failure(ErrorCode code, std::string message) {
        Result r;
        r.status = Status::failure(code, std::move(message));
        return r;
    }

    /// Builds a failure that passes on another call's failed status, kind and message.
    static Result failure(Status failed) {
        Result r;
        r.status = std::move(failed);
        r.status.ok = false;
        if (r.status.code == ErrorCode::None) {
            r.status.code = ErrorCode::Failed;
        }
        return r;
    }

    /// True when the status is ok and the value is present.
    bool is_ok() const { return status.ok && value.has_value(); }
};

} // namespace vantrel
