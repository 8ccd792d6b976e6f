#pragma once

// Equality, repr and pickling of the record classes, all worked out from one table of fields per
// record (RecordFields below). A new field of a record is one line in its table (plus its
// def_readwrite and the stub); equality, repr, pickle and copy pick it up. The manifest records
// take their tables from the library's list of manifest fields (vantrel/manifest_fields.hpp),
// which also registers their attributes (def_library_fields), and DatasetConfig from the
// library's list of configuration fields (vantrel/config_fields.hpp).

#include "common.hpp"
#include "record_lists.hpp"

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/config_fields.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/manifest_fields.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/status.hpp"
#include "vantrel/ticker_stats.hpp"
#include "vantrel/windows.hpp"

namespace quarnel_bindings {

/// How __repr__ shows a field: its value, its element count, or not at all.
enum class Shown { Value, Count, No };

/// One field of record T: its Python name, its member and how __repr__ shows it.
template <class T, class M> struct Field {
    const char* name;
    M T::*member;
    Shown shown = Shown::Value;
};

template <class T, class M>
constexpr Field<T, M> field(const char* name, M T::*member, Shown shown = Shown::Value) {
    return Field<T, M>{name, member, shown};
}

/// The fields of each record class, in the order of its attributes. Pickled state is a dict by
/// field name, so a field added here later still loads older pickles (it keeps its default).
template <class T> struct RecordFields;

template <> struct RecordFields<StatusRecord> {
    static constexpr auto fields = std::make_tuple(field("ok", &StatusRecord::ok),
                                                   field("message", &StatusRecord::message));
};

/// DatasetConfig's fields as the library lists them (vantrel/config_fields.hpp), each shown by
/// value.
template <> struct RecordFields<vt::DatasetConfig> {
    static constexpr auto fields =
        std::apply([](const auto&... f) { return std::make_tuple(field(f.name, f.member)...); },
                   vt::dataset_config_fields);
};

template <> struct RecordFields<vt::ColumnStats> {
    using C = vt::ColumnStats;
    static constexpr auto fields = std::make_tuple(
        field("mean", &C::mean), field("std", &C::std), field("median", &C::median),
        field("iqr", &C::iqr), field("min", &C::min), field("max", &C::max),
        field("n_samples", &C::n_samples));
};

template <> struct RecordFields<vt::ScalerParams> {
    using C = vt::ScalerParams;
    static constexpr auto fields =
        std::make_tuple(field("kind", &C::kind), field("stats", &C::stats),
                        field("clip_lo", &C::clip_lo), field("clip_hi", &C::clip_hi));
};

template <> struct RecordFields<vt::FeatureScalerParams> {
    using C = vt::FeatureScalerParams;
    static constexpr auto fields =
        std::make_tuple(field("feature", &C::feature), field("params", &C::params));
};

template <> struct RecordFields<vt::WindowMeta> {
    using C = vt::WindowMeta;
    static constexpr auto fields = std::make_tuple(
        field("ticker", &C::ticker), field("start_row", &C::start_row),
        field("end_row", &C::end_row), field("target_start", &C::target_start),
        field("target_end", &C::target_end));
};

/// The fields __repr__ shows of a record whose fields the library lists (manifest_fields.hpp):
/// `values` by value, `counts` by their element count; the rest are not shown.
template <class T> struct ReprShows;

template <> struct ReprShows<vt::TickerStats> {
    using C = vt::TickerStats;
    static constexpr auto values =
        std::make_tuple(&C::ticker, &C::input_rows, &C::processed_rows, &C::windows_created,
                        &C::was_sorted, &C::scaler_kind, &C::duplicate_timestamps);
    static constexpr auto counts = std::make_tuple(&C::feature_scalers);
};

template <> struct ReprShows<vt::ManifestContent> {
    using C = vt::ManifestContent;
    static constexpr auto values = std::make_tuple(
        &C::version, &C::seq_length, &C::future_horizon, &C::feature_columns, &C::target_column,
        &C::scaler_kind, &C::total_tickers, &C::total_windows, &C::output_dir);
    static constexpr auto counts = std::make_tuple(&C::ticker_stats);
};

/// True when `member` is one of the member pointers in `members`.
template <class Member, class... Members>
constexpr bool lists_member(Member member, const std::tuple<Members...>& members) {
    return std::apply(
        [&](const auto&... listed) {
            return ([&] {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(listed)>, Member>) {
                    return listed == member;
                } else {
                    return false;
                }
            }() || ...);
        },
        members);
}

/// The library's field table of record T with how __repr__ shows each field.
template <class T> constexpr auto fields_from_library() {
    return std::apply(
        [](const auto&... f) {
            const auto shown = [](auto member) {
                return lists_member(member, ReprShows<T>::counts)   ? Shown::Count
                       : lists_member(member, ReprShows<T>::values) ? Shown::Value
                                                                     : Shown::No;
            };
            return std::make_tuple(field(f.name, f.member, shown(f.member))...);
        },
        vt::record_fields<T>());
}

template <> struct RecordFields<vt::TickerStats> {
    static constexpr auto fields = fields_from_library<vt::TickerStats>();
};

template <> struct RecordFields<vt::ManifestContent> {
    static constexpr auto fields = fields_from_library<vt::ManifestContent>();
};

template <class T, class = void> struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordFields<T>::fields)>> : std::true_type {};

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

/// Field-wise equality; a NaN equals a NaN, so that a record holding the statistics of an empty
/// column equals its own copy.
template <class V> bool values_equal(const V& a, const V& b) {
    if constexpr (std::is_floating_point_v<V>) {
        return a == b || (std::isnan(a) && std::isnan(b));
    } else if constexpr (is_record<V>::value) {
        return std::apply(
            [&](const auto&... f) { return (values_equal(a.*(f.member), b.*(f.member)) && ...); },
            RecordFields<V>::fields);
    } else if constexpr (is_vector<V>::value) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!values_equal(a[i], b[i])) {
                return false;
            }
        }
        return true;
    } else if constexpr (requires { a.has_value(); *a; }) {
        return a.has_value() == b.has_value() && (!a.has_value() || values_equal(*a, *b));
    } else {
        return a == b;
    }
}

/// One field value in pickled state: the field's Python value, except that a path is kept as its
/// text (pathlib would turn an empty path into ".").
template <class V> py::object state_value(const V& value) {
    if constexpr (std::is_same_v<V, std::filesystem::path>) {
        const std::string& text = value.native();
        PyObject* str =
            PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<py::ssize_t>(text.size()));
        if (str == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(str);
    } else {
        return py::cast(value, py::return_value_policy::copy);
    }
}

/// The text __repr__ shows for one field value.
template <class V> std::string value_repr(const V& value, Shown shown) {
    if constexpr (requires { value.size(); } && !std::is_same_v<V, std::string>) {
        if (shown == Shown::Count) {
            return "<" + std::to_string(value.size()) + " items>";
        }
    }
    if constexpr (std::is_enum_v<V>) {
        // The member's name without its repr's angle brackets: ScalerKind.MinMax.
        return std::string(py::str(py::cast(value)));
    } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
        return std::string(py::repr(state_value(value)));
    } else {
        return std::string(py::repr(py::cast(value, py::return_value_policy::copy)));
    }
}

/// Calls `visit(field)` for each field of record T in table order.
template <class T, class Visit> void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... f) { (visit(f), ...); }, RecordFields<T>::fields);
}

/// "Name(field=value, ...)" over the shown fields of `record`.
template <class T> std::string record_repr(const char* name, const T& record) {
    std::string text = std::string(name) + "(";
    bool first = true;
    for_each_field<T>([&](const auto& f) {
        if (f.shown == Shown::No) {
            return;
        }
        text += (first ? "" : ", ") + std::string(f.name) + "=" +
                value_repr(record.*(f.member), f.shown);
        first = false;
    });
    return text + ")";
}

/// The pickled state of `record`: a dict of its fields, each a new Python value (records copied).
template <class T> py::dict record_state(const T& record) {
    py::dict state;
    for_each_field<T>([&](const auto& f) {
        state[f.name] = state_value(record.*(f.member));
    });
    return state;
}

/// A record from a pickled state; fields the state lacks keep their defaults.
template <class T> T record_from_state(const py::dict& state) {
    T record;
    for_each_field<T>([&](const auto& f) {
        using Value = std::remove_cvref_t<decltype(record.*(f.member))>;
        if (state.contains(f.name)) {
            record.*(f.member) = py::cast<Value>(py::object(state[f.name]));
        }
    });
    return record;
}

/// The element type of a list of records (std::vector<TickerStats>), else void.
template <class V> struct record_list_element {
    using type = void;
};
template <class E> struct record_list_element<std::vector<E>> {
    using type = std::conditional_t<is_record<E>::value, E, void>;
};

/// Registers every field of the library's table of record T as a read-write attribute of `cls`:
/// record lists through def_record_list (record_lists.hpp), the rest through def_readwrite.
template <class T, class Class> void def_library_fields(Class& cls) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                constexpr auto member = std::get<I>(vt::record_fields<T>()).member;
                constexpr const char* name = std::get<I>(vt::record_fields<T>()).name;
                using Value = std::remove_cvref_t<decltype(std::declval<T&>().*member)>;
                using Element = typename record_list_element<Value>::type;
                if constexpr (!std::is_void_v<Element>) {
                    def_record_list<T, Element, member>(cls, name);
                } else {
                    cls.def_readwrite(name, member);
                }
            }(),
            ...);
    }(std::make_index_sequence<vt::record_field_count<T>>{});
}

/// Adds __eq__, __repr__ and pickling (hence copy and deepcopy) from the record's field table.
/// __eq__ makes the class unhashable, as mutable records should be.
template <class T, class... Options> void def_record_protocols(py::class_<T, Options...>& cls) {
    cls.def(
           "__eq__",
           [](const T& self, py::object other) -> py::object {
               if (!py::isinstance<T>(other)) {
                   return py::reinterpret_borrow<py::object>(Py_NotImplemented);
               }
               return py::bool_(values_equal(self, other.cast<const T&>()));
           },
           py::is_operator())
        .def("__repr__",
             [](py::handle self) {
                 const std::string name = py::type::of(self).attr("__name__").cast<std::string>();
                 return record_repr(name.c_str(), self.cast<const T&>());
             })
        .def(py::pickle([](const T& self) { return record_state(self); },
                        [](const py::dict& state) { return record_from_state<T>(state); }));
}

} // namespace quarnel_bindings
