#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vantrel {

/// Outcome of an operation: ok with an empty message, or a failure with its reason.
struct Status {
    bool ok = true;
    std::string message;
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
        Result r;
        r.status.ok = false;
        r.status.message = std::move(message);
        return r;
    }

    /// True when the status is ok and the value is present.
    bool is_ok() const { return status.ok && value.has_value(); }
};

} // namespace vantrel
