#pragma once

// The fields of DatasetConfig, listed once. The Python attributes of DatasetConfig, its equality,
// repr and pickled state, and the copy of a configuration into the manifest it builds all walk
// this table, so a new field is one line here plus its member in config.hpp, its create_config
// argument, its build option and its line in quarnel.pyi (tests check that the last three name
// every field of the table).

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vantrel/config.hpp"

namespace vantrel {

/// One field of DatasetConfig: its name (the Python attribute's and create_config's keyword's,
/// and the name of the manifest field that records it) and its member.
template <class M> struct ConfigField {
    using Value = M;
    const char* name;
    M DatasetConfig::* member;
};

template <class M>
constexpr ConfigField<M> config_field(const char* name, M DatasetConfig::* member) {
    return ConfigField<M>{name, member};
}

/// The fields of DatasetConfig in member order, which is also the order of the Python attributes,
/// of their repr and of the pickled state.
inline constexpr auto dataset_config_fields = [] {
    using C = DatasetConfig;
    return std::make_tuple(
        config_field("input_dir", &C::input_dir), config_field("output_dir", &C::output_dir),
        config_field("feature_columns", &C::feature_columns),
        config_field("target_column", &C::target_column),
        config_field("seq_length", &C::seq_length),
        config_field("future_horizon", &C::future_horizon),
        config_field("time_mode", &C::time_mode), config_field("row_major", &C::row_major),
        config_field("scaler_kind", &C::scaler_kind),
        config_field("target_alignment", &C::target_alignment),
        config_field("fit_end", &C::fit_end), config_field("date_format", &C::date_format),
        config_field("date_column", &C::date_column), config_field("store_rows", &C::store_rows),
        config_field("window_stride", &C::window_stride), config_field("max_gap", &C::max_gap),
        config_field("column_scaler_kinds", &C::column_scaler_kinds),
        config_field("target_columns", &C::target_columns),
        config_field("scale_targets", &C::scale_targets),
        config_field("known_columns", &C::known_columns), config_field("calendar", &C::calendar),
        config_field("utc_offset_minutes", &C::utc_offset_minutes),
        config_field("missing", &C::missing), config_field("duplicates", &C::duplicates));
}();

/// The number of fields of DatasetConfig.
inline constexpr std::size_t config_field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(dataset_config_fields)>>;

/// Calls `visit(field)` for each field of DatasetConfig, in table order.
template <class Visit> constexpr void for_each_config_field(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, dataset_config_fields);
}

namespace detail {

/// Converts to any type: what counts the members of an aggregate below.
struct AnyMember {
    template <class T> operator T() const;
};

/// The number of members of aggregate T: the most initialisers `T{...}` accepts.
template <class T, class... Given> constexpr std::size_t aggregate_member_count(Given... given) {
    if constexpr (requires { T{given..., AnyMember{}}; }) {
        return aggregate_member_count<T>(given..., AnyMember{});
    } else {
        return sizeof...(Given);
    }
}

} // namespace detail

static_assert(detail::aggregate_member_count<DatasetConfig>() == config_field_count,
              "each member of DatasetConfig needs its line in dataset_config_fields");

namespace detail {

/// The position of the field called `name` in `Table` (a tuple of fields with a name), or the
/// table's size when it has none of that name.
template <const auto& Table> constexpr std::size_t field_index(std::string_view name) {
    std::size_t index = std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>;
    std::size_t at = 0;
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    if (std::string_view(field.name) == name) {
                        index = at;
                    }
                    ++at;
                }(),
                ...);
        },
        Table);
    return index;
}

/// `to = from`, or `to` made from the elements of `from` when the types differ (a list of
/// column and kind pairs into a map).
template <class To, class From> void assign_field(To& to, const From& from) {
    if constexpr (std::is_assignable_v<To&, const From&>) {
        to = from;
    } else {
        to = To(from.begin(), from.end());
    }
}

} // namespace detail

/// Copies every field of `config` into the field of the same name of `record`, whose fields
/// `Table` lists (a tuple of fields with a name and a member of Record). Each configuration
/// field must have its namesake in the table: a configuration field the record would not
/// keep fails to compile.
template <const auto& Table, class Record>
void copy_config_fields(const DatasetConfig& config, Record& record) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                constexpr auto from = std::get<I>(dataset_config_fields);
                constexpr std::size_t to_index = detail::field_index<Table>(from.name);
                static_assert(to_index < std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>,
                              "a configuration field has no field of the same name in the record");
                constexpr auto to = std::get<to_index>(Table);
                detail::assign_field(record.*(to.member), config.*(from.member));
            }(),
            ...);
    }(std::make_index_sequence<config_field_count>{});
}

} // namespace vantrel
