#pragma once

// Record-list members (Dataset.meta, ManifestContent.ticker_stats, TickerStats.feature_scalers)
// as Python lists whose elements are references into the owning record.
//
// Reading the member gives a list made once and kept with the owner's Python object until the
// member is assigned (or the list itself is changed, which detaches it: the record keeps its
// elements). Each element object holds a std::shared_ptr aliasing an ElementStore: while the
// member is live the store keeps the owning record alive; when the member is assigned, the
// store takes the old vector's buffer (a move keeps every element at its address), so elements
// read before stay valid and keep their values. The element classes and the owner classes are
// therefore bound with std::shared_ptr holders.
//
// Everything here runs with the interpreter lock held, which guards the tables below.

#include "common.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

namespace quarnel_bindings {

/// The list subclass handed out for record-list members: a plain list to read, whose mutating
/// methods mark it detached from its owner.
py::handle record_list_type();
/// A new record list holding the items of `items` (a list), attached to its owner.
py::object make_record_list(py::handle items);
/// True when `list` was changed after it was handed out.
bool record_list_detached(py::handle list);
/// Calls `forget(key)` once the Python object `owner` is destroyed.
void on_destruction(py::handle owner, void (*forget)(PyObject* key));

/// Where element objects of one record-list member point: the live vector inside `owner`, or the
/// buffer of a replaced vector in `retired`.
template <class Elem> struct ElementStore {
    std::shared_ptr<void> owner;
    std::vector<Elem> retired;
    /// Address of the live member vector, while this store is the one registered for it.
    const void* key = nullptr;

    ~ElementStore();
};

/// The store registered for each live member vector of element type `Elem`, by the vector's
/// address. Never destroyed, so element objects outliving the interpreter's teardown are safe.
template <class Elem> std::unordered_map<const void*, std::weak_ptr<ElementStore<Elem>>>& stores() {
    static auto* table = new std::unordered_map<const void*, std::weak_ptr<ElementStore<Elem>>>();
    return *table;
}

template <class Elem> ElementStore<Elem>::~ElementStore() {
    if (key == nullptr) {
        return;
    }
    auto& table = stores<Elem>();
    const auto it = table.find(key);
    if (it != table.end() && it->second.expired()) {
        table.erase(it);
    }
}

/// The store of the live vector `vec` inside `owner`, registering a new one when none is alive.
template <class Elem>
std::shared_ptr<ElementStore<Elem>> live_store(std::vector<Elem>& vec,
                                              std::shared_ptr<void> owner) {
    auto& table = stores<Elem>();
    auto& slot = table[&vec];
    if (auto store = slot.lock()) {
        return store;
    }
    auto store = std::make_shared<ElementStore<Elem>>();
    store->owner = std::move(owner);
    store->key = &vec;
    slot = store;
    return store;
}

/// Hands the buffer of `vec` to the store of its element objects, if any are alive, and leaves
/// `vec` empty; the caller then assigns the new elements.
template <class Elem> void retire_elements(std::vector<Elem>& vec) {
    auto& table = stores<Elem>();
    const auto it = table.find(&vec);
    if (it == table.end()) {
        return;
    }
    std::shared_ptr<ElementStore<Elem>> store = it->second.lock();
    table.erase(it);
    if (!store) {
        return;
    }
    store->key = nullptr;
    store->retired = std::move(vec);
    vec.clear();
    store->owner.reset();
}

/// Python element objects for every element of `vec`, each holding `store`, in a record list.
/// The objects are made as pybind11's casts make them (a new instance owning its holder), but
/// left out of pybind11's table of instances by address: no cast ever looks these addresses up
/// (only this function hands the elements out), and skipping the table's insert and erase
/// makes a list of millions several times faster. pybind11 erases an instance from the table on
/// destruction only when it was marked as entered.
template <class Elem>
py::object element_list(std::vector<Elem>& vec, const std::shared_ptr<ElementStore<Elem>>& store) {
    namespace detail = py::detail;
    const auto n = static_cast<py::ssize_t>(vec.size());
    const detail::type_info* type = detail::get_type_info(typeid(Elem), /*throw_if_missing=*/true);
    py::list items(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        Elem* value = &vec[static_cast<std::size_t>(i)];
        auto* object = reinterpret_cast<detail::instance*>(detail::make_new_instance(type->type));
        detail::value_and_holder v_h = object->get_value_and_holder(type);
        v_h.value_ptr() = value;
        using Holder = std::shared_ptr<Elem>;
        new (std::addressof(v_h.holder<Holder>())) Holder(store, value);
        v_h.set_holder_constructed();
        PyList_SET_ITEM(items.ptr(), i, reinterpret_cast<PyObject*>(object));
    }
    return make_record_list(items);
}

/// The kept list of one record-list member of one Python owner, with the store its elements hold.
template <class Elem> struct KeptList {
    py::object list;
    std::shared_ptr<ElementStore<Elem>> store;
};

/// Kept lists by Python owner object, for the member `Member` of `Parent`.
template <class Parent, class Elem, std::vector<Elem> Parent::*Member>
std::unordered_map<PyObject*, KeptList<Elem>>& kept_lists() {
    static auto* table = new std::unordered_map<PyObject*, KeptList<Elem>>();
    return *table;
}

/// Binds `Member` of `Parent` as the read-write record-list property `name` of `cls`, whose
/// holder must be std::shared_ptr<Parent>.
template <class Parent, class Elem, std::vector<Elem> Parent::*Member, class Class>
void def_record_list(Class& cls, const char* name) {
    using Kept = std::unordered_map<PyObject*, KeptList<Elem>>;
    const auto forget = [](PyObject* key) { kept_lists<Parent, Elem, Member>().erase(key); };
    cls.def_property(
        name,
        [forget](py::object self) -> py::object {
            Kept& kept = kept_lists<Parent, Elem, Member>();
            const auto it = kept.find(self.ptr());
            if (it != kept.end() && it->second.store && it->second.store->owner &&
                !record_list_detached(it->second.list)) {
                return it->second.list;
            }
            auto parent = self.cast<std::shared_ptr<Parent>>();
            std::vector<Elem>& vec = (*parent).*Member;
            auto store = live_store<Elem>(vec, std::move(parent));
            py::object list = element_list(vec, store);
            if (it == kept.end()) {
                on_destruction(self, +forget);
                kept[self.ptr()] = KeptList<Elem>{list, std::move(store)};
            } else {
                it->second = KeptList<Elem>{list, std::move(store)};
            }
            return list;
        },
        [](py::object self, std::vector<Elem> value) {
            Parent& parent = self.cast<Parent&>();
            std::vector<Elem>& vec = parent.*Member;
            retire_elements(vec);
            vec = std::move(value);
            Kept& kept = kept_lists<Parent, Elem, Member>();
            if (const auto it = kept.find(self.ptr()); it != kept.end()) {
                // Dropping the old list may release the last element and with it the store.
                KeptList<Elem> old = std::move(it->second);
                it->second = KeptList<Elem>{};
            }
        });
}

} // namespace quarnel_bindings
