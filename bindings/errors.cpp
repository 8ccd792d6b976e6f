#include "common.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace quarnel_bindings {

namespace {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(const char* text, std::size_t size) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = s[i];
        std::size_t extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (size - i <= extra || s[i + 1] < low || s[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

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
            if (is_utf8(what, size)) {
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
