#include "record_lists.hpp"

#include <pybind11/eval.h>

namespace quarnel_bindings {

namespace {

// A list read from a record's list member. Reading is the plain list's; every method that
// changes the list marks it detached first, so the owner stops handing it out and the next read
// of the member shows the owner's elements again. Copies and pickles are plain lists.
constexpr const char* record_list_source = R"py(
class _RecordList(list):
    """A list of the elements of a record's list member; the elements are references into the
    record. Changing the list itself leaves the record as it is and detaches the list from it:
    assign the member to change the record's elements."""

    __slots__ = ("_detached",)

    def __reduce_ex__(self, protocol):
        return (list, (list(self),))

    def __copy__(self):
        return list(self)


def _detaching(name):
    plain = getattr(list, name)

    def method(self, *args, **kwargs):
        self._detached = True
        return plain(self, *args, **kwargs)

    method.__name__ = name
    method.__qualname__ = "_RecordList." + name
    method.__doc__ = plain.__doc__
    return method


for _name in ("__setitem__", "__delitem__", "__iadd__", "__imul__", "append", "extend",
              "insert", "pop", "remove", "clear", "sort", "reverse"):
    setattr(_RecordList, _name, _detaching(_name))
_RecordList.__module__ = "quarnel"
)py";

} // namespace

py::handle record_list_type() {
    // Made on first use and kept for the life of the process.
    static PyObject* type = [] {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::exec(record_list_source, scope);
        return py::object(scope["_RecordList"]).release().ptr();
    }();
    return type;
}

py::object make_record_list(py::handle items) {
    py::object list = record_list_type()(items);
    list.attr("_detached") = false;
    return list;
}

bool record_list_detached(py::handle list) {
    static PyObject* name = PyUnicode_InternFromString("_detached");
    PyObject* flag = PyObject_GetAttr(list.ptr(), name);
    if (flag == nullptr) {
        // Someone deleted the flag: the list can no longer say it is unchanged.
        PyErr_Clear();
        return true;
    }
    const bool detached = flag == Py_True;
    Py_DECREF(flag);
    return detached;
}

void on_destruction(py::handle owner, void (*forget)(PyObject* key)) {
    PyObject* key = owner.ptr();
    // The weak reference stays alive until its callback has run, then releases itself.
    py::cpp_function callback([key, forget](py::handle weakref) {
        forget(key);
        weakref.dec_ref();
    });
    py::weakref(owner, callback).release();
}

} // namespace quarnel_bindings
