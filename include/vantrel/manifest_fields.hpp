#pragma once

// The fields of the manifest records, listed once. The JSON writer and reader of manifest.json,
// the shard comparison of merge_manifests and the Python records all walk these tables, so a new
// field is one line here, plus its JSON conversion when its type is new (src/manifest/manifest.cpp)
// and its line in quarnel.pyi, which a test compares with the module's fields.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vantrel/manifest.hpp"
#include "vantrel/ticker_stats.hpp"

namespace vantrel {

/// How manifest.json holds a field.
enum class InJson {
    /// Not in manifest.json (derived when read).
    No,
    /// Always written; reading fails when it is missing.
    Required,
    /// Always written; a document without it leaves the default.
    Optional,
    /// Written only when set (an optional with a value, a path, list or map that is not empty);
    /// a document without it leaves the default.
    WhenSet,
    /// As WhenSet, and a null in the document counts as absent.
    WhenSetOrNull,
    /// Always written, null when empty; a missing key or a null leaves it empty.
    Nullable,
};

/// One field of record Owner: its name (the Python attribute's, and the JSON key unless
/// `json_key` says otherwise), its member, how manifest.json holds it and, for a configuration
/// field of a manifest, its place in the shard comparison (1 is compared first; 0 is no
/// configuration field: counts, statistics and timestamps).
template <class Owner, class M> struct RecordField {
    using Record = Owner;
    using Value = M;
    const char* name;
    M Owner::*member;
    InJson in_json;
    int configuration = 0;
    const char* json_key = nullptr;
    /// For a field written when set: whether `record` writes it, when that depends on more than
    /// the field's own value (null: when the value is set).
    bool (*written)(const Owner& record) = nullptr;

    /// The key of the field in manifest.json.
    constexpr const char* key() const { return json_key != nullptr ? json_key : name; }

    /// This field, written when `when(record)` holds.
    constexpr RecordField written_when(bool (*when)(const Owner&)) const {
        RecordField field = *this;
        field.written = when;
        return field;
    }
};

template <class Owner, class M>
constexpr RecordField<Owner, M> record_field(const char* name, M Owner::*member, InJson in_json,
                                             int configuration = 0,
                                             const char* json_key = nullptr) {
    return RecordField<Owner, M>{name, member, in_json, configuration, json_key, nullptr};
}

/// The fields of ManifestContent in member order, which is also the order of the Python
/// attributes, of their repr and of the JSON reader (the writer orders keys by bytes).
inline constexpr auto manifest_content_fields = [] {
    using C = ManifestContent;
    return std::make_tuple(
        record_field("version", &C::version, InJson::Optional, 1),
        record_field("seq_length", &C::seq_length, InJson::Required, 2),
        record_field("future_horizon", &C::future_horizon, InJson::Required, 3),
        record_field("feature_columns", &C::feature_columns, InJson::Required, 4),
        record_field("target_column", &C::target_column, InJson::Nullable, 5),
        record_field("time_mode", &C::time_mode, InJson::Required, 6),
        record_field("row_major", &C::row_major, InJson::Required, 7),
        record_field("scaler_kind", &C::scaler_kind, InJson::Optional, 8, "scaler"),
        record_field("total_tickers", &C::total_tickers, InJson::Required),
        record_field("total_windows", &C::total_windows, InJson::Required),
        record_field("total_input_rows", &C::total_input_rows, InJson::Required),
        record_field("ticker_stats", &C::ticker_stats, InJson::Optional),
        record_field("ticker_index", &C::ticker_index, InJson::No),
        record_field("input_dir", &C::input_dir, InJson::Required, 13),
        record_field("output_dir", &C::output_dir, InJson::Required, 15),
        record_field("build_timestamp", &C::build_timestamp, InJson::Optional),
        record_field("target_alignment", &C::target_alignment, InJson::Optional, 9),
        record_field("fit_end", &C::fit_end, InJson::WhenSetOrNull, 10),
        record_field("input_dir_absolute", &C::input_dir_absolute, InJson::WhenSet, 14),
        record_field("date_format", &C::date_format, InJson::WhenSetOrNull, 11),
        record_field("date_column", &C::date_column, InJson::WhenSetOrNull, 12),
        record_field("skipped_tickers", &C::skipped_tickers, InJson::WhenSet),
        record_field("source", &C::source, InJson::WhenSet),
        record_field("store_rows", &C::store_rows, InJson::WhenSet, 16)
            .written_when([](const C& content) { return content.store_rows; }),
        record_field("store_columns", &C::store_columns, InJson::WhenSet, 17),
        // Written only when it keeps fewer than every window, so that default manifests stay
        // as they were.
        record_field("window_stride", &C::window_stride, InJson::WhenSet, 18)
            .written_when([](const C& content) { return content.window_stride != 1; }),
        record_field("max_gap", &C::max_gap, InJson::WhenSetOrNull, 19),
        record_field("column_scaler_kinds", &C::column_scaler_kinds, InJson::WhenSet, 20),
        record_field("target_columns", &C::target_columns, InJson::WhenSet, 21),
        record_field("scale_targets", &C::scale_targets, InJson::WhenSet, 22)
            .written_when([](const C& content) { return content.scale_targets; }),
        record_field("known_columns", &C::known_columns, InJson::WhenSet, 23),
        record_field("calendar", &C::calendar, InJson::WhenSet, 24),
        record_field("utc_offset_minutes", &C::utc_offset_minutes, InJson::WhenSet, 25)
            .written_when([](const C& content) { return content.utc_offset_minutes != 0; }),
        // Written only by builds with a static table.
        record_field("static_real_columns", &C::static_real_columns, InJson::WhenSet, 26),
        record_field("static_real_mean", &C::static_real_mean, InJson::WhenSet, 27),
        record_field("static_real_std", &C::static_real_std, InJson::WhenSet, 28),
        record_field("static_categorical_columns", &C::static_categorical_columns,
                     InJson::WhenSet, 29),
        record_field("static_vocabularies", &C::static_vocabularies, InJson::WhenSet, 30),
        record_field("missing", &C::missing, InJson::WhenSet, 31)
            .written_when([](const C& content) { return content.missing != "keep"; }),
        record_field("duplicates", &C::duplicates, InJson::WhenSet, 32)
            .written_when([](const C& content) { return content.duplicates != "keep"; }),
        // Only in the manifests shard builds return.
        record_field("shard_id", &C::shard_id, InJson::WhenSet));
}();

/// The fields of TickerStats in member order, as manifest_content_fields.
inline constexpr auto ticker_stats_fields = [] {
    using T = TickerStats;
    return std::make_tuple(
        record_field("ticker", &T::ticker, InJson::Required),
        record_field("input_rows", &T::input_rows, InJson::Required),
        // A manifest without it counts every input row as processed (the reader fills it in).
        record_field("processed_rows", &T::processed_rows, InJson::Optional),
        record_field("windows_created", &T::windows_created, InJson::Required),
        record_field("was_sorted", &T::was_sorted, InJson::Required),
        // A manifest without it has the manifest's scaler kind (the reader fills it in).
        record_field("scaler_kind", &T::scaler_kind, InJson::Optional),
        record_field("feature_scalers", &T::feature_scalers, InJson::Optional),
        record_field("duplicate_timestamps", &T::duplicate_timestamps, InJson::Optional),
        record_field("csv_size", &T::csv_size, InJson::WhenSet),
        record_field("csv_mtime_ns", &T::csv_mtime_ns, InJson::WhenSet),
        record_field("csv_checksum", &T::csv_checksum, InJson::WhenSet),
        record_field("first_time", &T::first_time, InJson::WhenSet),
        record_field("last_time", &T::last_time, InJson::WhenSet),
        record_field("unparseable_cells", &T::unparseable_cells, InJson::WhenSet),
        // Written with the counts it goes with, so that clean data writes neither.
        record_field("first_unparseable", &T::first_unparseable, InJson::WhenSet)
            .written_when([](const T& stats) { return !stats.unparseable_cells.empty(); }),
        record_field("window_checksum", &T::window_checksum, InJson::WhenSet),
        record_field("rows_file_size", &T::rows_file_size, InJson::WhenSet),
        record_field("rows_file_mtime_ns", &T::rows_file_mtime_ns, InJson::WhenSet),
        record_field("times_file_size", &T::times_file_size, InJson::WhenSet),
        record_field("times_file_mtime_ns", &T::times_file_mtime_ns, InJson::WhenSet),
        record_field("rows_file_blocks", &T::rows_file_blocks, InJson::WhenSet),
        record_field("times_file_blocks", &T::times_file_blocks, InJson::WhenSet),
        // Written by builds with a max_gap, which count the windows they left out for gaps.
        record_field("windows_dropped_for_gaps", &T::windows_dropped_for_gaps, InJson::WhenSet),
        // Written for the columns that had any, and by the policies that dropped something.
        record_field("missing_values", &T::missing_values, InJson::WhenSet),
        record_field("rows_dropped_for_missing", &T::rows_dropped_for_missing, InJson::WhenSet),
        record_field("rows_dropped_for_duplicates", &T::rows_dropped_for_duplicates,
                     InJson::WhenSet),
        record_field("windows_dropped_for_missing", &T::windows_dropped_for_missing,
                     InJson::WhenSet),
        // Written by builds with a static table.
        record_field("static_values", &T::static_values, InJson::WhenSet));
}();

/// The field table of record T.
template <class T> constexpr const auto& record_fields() {
    if constexpr (std::is_same_v<T, ManifestContent>) {
        return manifest_content_fields;
    } else {
        static_assert(std::is_same_v<T, TickerStats>, "no field table for this record");
        return ticker_stats_fields;
    }
}

/// The number of fields in record T's table.
template <class T>
inline constexpr std::size_t record_field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(record_fields<T>())>>;

/// Calls `visit(field)` for each field of record T, in table order.
template <class T, class Visit> constexpr void for_each_record_field(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, record_fields<T>());
}

/// Calls `visit(field)` for each configuration field of ManifestContent (those the shard
/// comparison checks), in table order.
template <class Visit> constexpr void for_each_configuration_field(Visit&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if constexpr (std::get<I>(manifest_content_fields).configuration != 0) {
                    visit(std::get<I>(manifest_content_fields));
                }
            }(),
            ...);
    }(std::make_index_sequence<record_field_count<ManifestContent>>{});
}

/// True when the configuration fields are numbered 1, 2, ... without gaps or repeats, so that
/// the shard comparison has one order.
constexpr bool configuration_order_is_complete() {
    int count = 0;
    for_each_record_field<ManifestContent>(
        [&](const auto& field) { count += field.configuration != 0 ? 1 : 0; });
    for (int place = 1; place <= count; ++place) {
        int found = 0;
        for_each_record_field<ManifestContent>(
            [&](const auto& field) { found += field.configuration == place ? 1 : 0; });
        if (found != 1) {
            return false;
        }
    }
    return true;
}
static_assert(configuration_order_is_complete(),
              "each configuration field needs its own place in the comparison order");

/// The record and the value type of a member pointer.
template <class Pointer> struct MemberOf;
template <class Owner, class M> struct MemberOf<M Owner::*> {
    using Record = Owner;
    using Value = M;
};

/// The table entry of the member `Member` (a name of null when the table lacks it).
template <auto Member> constexpr auto record_field_of() {
    using Of = MemberOf<decltype(Member)>;
    using Field = RecordField<typename Of::Record, typename Of::Value>;
    Field found{};
    for_each_record_field<typename Of::Record>([&](const auto& field) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, Field>) {
            if (field.member == Member) {
                found = field;
            }
        }
    });
    return found;
}

/// The key of the member `Member` in manifest.json.
template <auto Member> constexpr const char* json_key_of() {
    constexpr auto field = record_field_of<Member>();
    static_assert(field.name != nullptr, "the member is not in its record's field table");
    return field.key();
}

} // namespace vantrel
