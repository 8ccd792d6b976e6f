#pragma once

// The one body of the loads of a manifest (get_dataset, open_dataset and their overloads): the
// manifest as an object or as the path of its file.

#include "common.hpp"
#include "static_covariates.hpp"

#include <optional>
#include <string>

#include "vantrel/dataset.hpp"
#include "vantrel/static_table.hpp"

namespace quarnel_bindings {

/// Runs `load(source, options)` for `function` without the interpreter lock, as
/// call_interruptible runs it, with the static table the `static=` arguments give. `source` is
/// copied first: a manifest object lives inside a Python object, and another Python thread may
/// change it while the lock is released, under the loader's feet (a path costs little to copy).
template <class Source, class Load>
auto load_from(const char* function, const Source& source, vt::LoadOptions options,
               const py::object& static_table, const std::string& static_ticker_column,
               const std::optional<py::function>& progress, Load&& load) {
    const std::optional<vt::StaticTable> statics =
        static_table_from_python(static_table, static_ticker_column, function);
    options.static_table = statics ? &*statics : nullptr;
    const Source owned = source;
    return call_interruptible(
        function,
        [&](const vt::RunControl& control) {
            options.control = control;
            return load(owned, options);
        },
        callable_or_none(progress));
}

} // namespace quarnel_bindings
