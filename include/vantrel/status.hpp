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
    Ok,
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

/// Outcome of an operation: ok (code Ok, no message) or a failure of some kind with its reason.
/// Being ok is being of code Ok, so no Status can be ok and carry a failure's kind, or the
/// reverse.
struct Status {
    /// The kind of failure; Ok when the operation succeeded.
    ErrorCode code = ErrorCode::Ok;
    std::string message;

    /// True when the operation succeeded.
    bool ok() const { return code == ErrorCode::Ok; }

    /// A failure of kind `code` saying `message` (of kind Failed when `code` is Ok).
    static Status failure(ErrorCode code, std::string message) {
        return Status{code == ErrorCode::Ok ? ErrorCode::Failed : code, std::move(message)};
    }
};

/// The status of a Status: itself (so that one propagation helper serves Status and Result).
inline const Status& status_of(const Status& status) { return status; }
inline Status&& status_of(Status&& status) { return std::move(status); }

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

    Result() = default;

    /// A failure passing on another call's failed status, kind and message, so that a function
    /// returning a Result can return a failed Status as it is.
    Result(Status failed) : status(std::move(failed)) {
        if (status.ok()) {
            status.code = ErrorCode::Failed;
        }
    }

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
        return Result(Status::failure(code, std::move(message)));
    }

    /// Builds a failure that passes on another call's failed status, kind and message.
    static Result failure(Status failed) { return Result(std::move(failed)); }

    /// True when the status is ok and the value is present.
    bool is_ok() const { return status.ok() && value.has_value(); }
    /// The same as is_ok, under the name Status uses.
    bool ok() const { return is_ok(); }
};

/// The status of a Result: its own when it holds a value, Failed when it holds neither.
template <class T> Status status_of(const Result<T>& result) {
    if (result.is_ok()) {
        return Status{};
    }
    return result.status.ok() ? Status::failure(ErrorCode::Failed, "no value") : result.status;
}
template <class T> Status status_of(Result<T>&& result) {
    if (result.is_ok()) {
        return Status{};
    }
    return result.status.ok() ? Status::failure(ErrorCode::Failed, "no value")
                              : std::move(result.status);
}

} // namespace vantrel

#define VANTREL_CONCAT_INNER(a, b) a##b
#define VANTREL_CONCAT(a, b) VANTREL_CONCAT_INNER(a, b)

/// Returns from the enclosing function (which returns Status or a Result) with the failure of
/// `expr`, a Status or a Result, when it failed.
#define VANTREL_RETURN_NOT_OK(expr)                                                              \
    do {                                                                                         \
        ::vantrel::Status vantrel_status_ = ::vantrel::status_of(expr);                          \
        if (!vantrel_status_.ok()) {                                                             \
            return vantrel_status_;                                                              \
        }                                                                                        \
    } while (false)

#define VANTREL_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)                                         \
    auto result = (expr);                                                                        \
    if (!result.is_ok()) {                                                                       \
        return ::vantrel::status_of(std::move(result));                                          \
    }                                                                                            \
    lhs = std::move(*result.value)

/// Evaluates `expr`, a Result: on success moves its value into `lhs` (a declaration such as
/// `auto x` or an existing variable), on failure returns its Status from the enclosing function.
#define VANTREL_ASSIGN_OR_RETURN(lhs, expr)                                                      \
    VANTREL_ASSIGN_OR_RETURN_IMPL(VANTREL_CONCAT(vantrel_result_, __LINE__), lhs, expr)
