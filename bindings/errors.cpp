#include "common.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>


namespace quarnel_bindings {

namespace {

// The kind of a standard exception that reaches Python without a Status: the system's refusals
// (no memory, a file-system error) are IO failures, bad arguments and values out of range are
// configuration errors (so still a ValueError, as pybind11 made most of them), anything else
// has no particular kind.
vt::ErrorCode code_of(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr ||
        dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr) {
        return vt::ErrorCode::IO;
    }
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
        dynamic_cast<const std::domain_error*>(&e) != nullptr ||
        dynamic_cast<const std::length_error*>(&e) != nullptr ||
        dynamic_cast<const std::out_of_range*>(&e) != nullptr ||
        dynamic_cast<const std::overflow_error*>(&e) != nullptr ||
        dynamic_cast<const std::range_error*>(&e) != nullptr) {
        return vt::ErrorCode::InvalidArgument;
    }
    return vt::ErrorCode::Failed;
}

// The class of each ErrorCode, indexed by its value; made once when the module loads and kept
// for the life of the process, as the module keeps them too.
std::array<PyObject*, static_cast<std::size_t>(vt::ErrorCode::IO) + 1> classes_by_code{};

PyObject* add_class(py::module_& m, const char* name, const char* doc,
                    std::initializer_list<PyObject*> bases) {
    py::tuple base_tuple(bases.size());
    std::size_t i = 0;
    for (PyObject* base : bases) {
        base_tuple[i++] = py::handle(base);
    }
    const std::string qualified = std::string("quarnel.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base_tuple.ptr(), nullptr);
    if (cls == nullptr) {
        throw py::error_already_set();
    }
    m.add_object(name, py::handle(cls));
    return cls;
}

PyObject* class_of(vt::ErrorCode code) {
    const auto index = static_cast<std::size_t>(code);
    PyObject* cls = index < classes_by_code.size() ? classes_by_code[index] : nullptr;
    return cls != nullptr ? cls : classes_by_code[static_cast<std::size_t>(vt::ErrorCode::Failed)];
}

// Raises `type` with `what`, its bytes escaped where they are not UTF-8.
void raise(PyObject* type, const char* what) {
    const std::size_t size = std::strlen(what);
    PyObject* message =
        PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(size), "backslashreplace");
    if (message == nullptr) {
        return;
    }
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

} // namespace

void register_errors(py::module_& m) {
    using vt::ErrorCode;
    const auto set = [](ErrorCode code, PyObject* cls) {
        classes_by_code[static_cast<std::size_t>(code)] = cls;
    };
    PyObject* error = add_class(
        m, "Error",
        "Base class of every failure the library reports; a RuntimeError, so existing "
        "`except RuntimeError` clauses still catch it.",
        {PyExc_RuntimeError});
    set(ErrorCode::Ok, error);
    set(ErrorCode::Failed, error);
    set(ErrorCode::InvalidArgument,
        add_class(m, "ConfigError",
                  "An argument or configuration value out of its range; also a ValueError.",
                  {error, PyExc_ValueError}));
    set(ErrorCode::NotFound,
        add_class(m, "DatasetNotFoundError",
                  "A manifest, directory or input file that does not exist; also a "
                  "FileNotFoundError.",
                  {error, PyExc_FileNotFoundError}));
    set(ErrorCode::InputFormat,
        add_class(m, "InputFormatError",
                  "An input file that cannot be read as a ticker's series: its header, its "
                  "cells or its columns.",
                  {error}));
    set(ErrorCode::InconsistentDataset,
        add_class(m, "DatasetIntegrityError",
                  "A built dataset that is stale, inconsistent or forged: rebuild it.", {error}));
    set(ErrorCode::Busy, add_class(m, "BusyError",
                                   "The output directory is locked by another build.", {error}));
    set(ErrorCode::Interrupted,
        add_class(m, "RunInterruptedError", "A build or load that was asked to stop.", {error}));
    set(ErrorCode::IO, add_class(m, "StorageError",
                                 "Reading or writing failed at the system level (no space, no "
                                 "permission, no memory, a file-system error); also an OSError.",
                                 {error, PyExc_OSError}));

    // Every failure of the library reaches Python as a quarnel.Error: a Status by its kind, and
    // any other C++ exception (out of memory, a file-system error, ...) by code_of, so that no
    // MemoryError or bare RuntimeError escapes. A message can carry bytes from a file (a
    // manifest, a CSV header, a path) that are not UTF-8: they are escaped instead of failing
    // with a UnicodeDecodeError. The exceptions the bindings raise as Python's own (TypeError,
    // ValueError, IndexError for arguments) pass through unchanged.
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const py::error_already_set&) {
            throw;
        } catch (const StatusError& e) {
            raise(class_of(e.code), e.what());
        } catch (const vt::StatusException& e) {
            raise(class_of(e.status().code), e.what());
        } catch (const std::bad_alloc& e) {
            raise(class_of(vt::ErrorCode::IO),
                  (std::string("Not enough memory (") + e.what() + ")").c_str());
        } catch (const std::exception& e) {
            raise(class_of(code_of(e)), e.what());
        }
    });
}

} // namespace quarnel_bindings
