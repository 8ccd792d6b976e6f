#include "common.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "vantrel/ticker_name.hpp"

namespace quarnel_bindings {

namespace {

// The Python exception type pybind11 gives each standard exception.
PyObject* python_type_of(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return PyExc_MemoryError;
    }
    if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
        return PyExc_IndexError;
    }
    if (dynamic_cast<const std::overflow_error*>(&e) != nullptr) {
        return PyExc_OverflowError;
    }
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
        dynamic_cast<const std::domain_error*>(&e) != nullptr ||
        dynamic_cast<const std::length_error*>(&e) != nullptr ||
        dynamic_cast<const std::range_error*>(&e) != nullptr) {
        return PyExc_ValueError;
    }
    return PyExc_RuntimeError;
}

} // namespace

void register_error_translation() {
    // A message can carry bytes from a file (a manifest, a CSV header, a path) that are not
    // UTF-8. Such a message still raises the exception its type maps to, with the bad bytes
    // escaped, instead of a UnicodeDecodeError from decoding it. Well-formed messages go on to
    // pybind11's own translation unchanged.
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const py::error_already_set&) {
            throw;
        } catch (const std::exception& e) {
            const char* what = e.what();
            const std::size_t size = std::strlen(what);
            if (vt::is_utf8(std::string_view(what, size))) {
                throw;
            }
            PyObject* message =
                PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(size), "backslashreplace");
            if (message == nullptr) {
                throw;
            }
            PyErr_SetObject(python_type_of(e), message);
            Py_DECREF(message);
        }
    });
}

} // namespace quarnel_bindings
