// The JSON form of a BatchState: one table of its fields, walked by the writer and the reader.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "vantrel/batch_state.hpp"

namespace vantrel {

namespace {

using Json = nlohmann::ordered_json;

// Prefix of every refusal message in this file.
const std::string refusal = "cannot continue from this state: ";

// A single message for every type mismatch; it does not say which field failed.
Status wrong_type() {
    return Status::failure(ErrorCode::InvalidArgument, refusal +
                                                           "a field has the wrong type (pass what "
                                                           "BatchIterator.state_dict() returned)");
}

// Reads `value` into `out`; false when it has another type or does not fit. A flag may also be
// given as a number and a number as a flag, as Python lets them stand for each other.
bool read_value(const Json& value, std::string& out) {
    if (!value.is_string()) {
        return false;
    }
    out = value.get<std::string>();
    return true;
}

// Any number counts as a flag: nonzero is true, e.g. 2 or 0.5 give true and 0.0 gives false.
bool read_value(const Json& value, bool& out) {
    if (value.is_boolean()) {
        out = value.get<bool>();
    } else if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>() != 0;
    } else if (value.is_number_integer()) {
        out = value.get<std::int64_t>() != 0;
    } else if (value.is_number_float()) {
        out = value.get<double>() != 0.0;
    } else {
        return false;
    }
    return true;
}

// Floats are refused even when whole (3.0), and unsigned values above the int64 maximum are
// refused rather than wrapped.
bool read_value(const Json& value, std::int64_t& out) {
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
        const auto wide = value.get<std::uint64_t>();
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        out = static_cast<std::int64_t>(wide);
    } else if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
    } else {
        return false;
    }
    return true;
}

// Negative integers are refused; a flag reads as 0 or 1.
bool read_value(const Json& value, std::uint64_t& out) {
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value < 0) {
            return false;
        }
        out = static_cast<std::uint64_t>(signed_value);
    } else {
        return false;
    }
    return true;
}

// Any JSON number is accepted; integers above 2^53 lose precision as doubles.
bool read_value(const Json& value, double& out) {
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
        out = value.get<double>();
    } else {
        return false;
    }
    return true;
}

// One field of a saved state: its key, how it is written into its slot and read from it.
template <class Owner> struct StateField {
    const char* key;
    void (*write)(const Owner& record, Json& value);
    Status (*read)(const Json& value, Owner& record);
};

// Recovers the owning class from a pointer-to-member type, so plain<> needs only the member
// pointer.
template <class> struct MemberOf;
template <class O, class T> struct MemberOf<T O::*> { using Owner = O; };

// A field held as it is, under `key`.
template <auto Member> constexpr auto plain(const char* key) {
    using Owner = typename MemberOf<decltype(Member)>::Owner;
    // The read side picks the read_value overload from the member's type, so a plain field must be
    // a string, bool, int64, uint64 or double.
    return StateField<Owner>{key, [](const Owner& record, Json& value) { value = record.*Member; },
                             [](const Json& value, Owner& record) {
                                 return read_value(value, record.*Member) ? Status{} : wrong_type();
                             }};
}

// The load a state was saved from, in the order its object lists them.
constexpr std::array<StateField<SavedLoad>, 6> saved_load_fields{{
    plain<&SavedLoad::data>("data"),
    plain<&SavedLoad::seed>("seed"),
    plain<&SavedLoad::seed_drawn>("seed_drawn"),
    plain<&SavedLoad::percentage>("percentage"),
    {"time_range",
     [](const SavedLoad& load, Json& value) {
         // An absent range is written as null; a present one as a two-element array with null for
         // an open bound.
         if (!load.time_range) {
             value = nullptr;
             return;
         }
         const auto bound = [](const std::optional<std::int64_t>& ns) {
             return ns ? Json(*ns) : Json(nullptr);
         };
         value = Json::array({bound(load.time_range->start), bound(load.time_range->end)});
     },
     [](const Json& value, SavedLoad& load) {
         if (value.is_null()) {
             load.time_range.reset();
             return Status{};
         }
         // Anything other than null or an array of exactly two elements is refused.
         if (!value.is_array() || value.size() != 2) {
             return wrong_type();
         }
         TimeRange range;
         for (std::size_t k = 0; k < 2; ++k) {
             std::optional<std::int64_t>& bound = k == 0 ? range.start : range.end;
             // A null bound stays open; otherwise emplace makes the bound present before it is
             // read, and a failed read returns before the range is stored.
             if (!value[k].is_null() && !read_value(value[k], bound.emplace())) {
                 return wrong_type();
             }
         }
         load.time_range = range;
         return Status{};
     }},
    {"shuffle",
     [](const SavedLoad& load, Json& value) { value = shuffle_of_window_order(load.order); },
     [](const Json& value, SavedLoad& load) {
         // The order is stored only as its shuffle flag and rebuilt from it through
         // window_order_of_shuffle.
         bool drawn = true;
         if (!read_value(value, drawn)) {
             return wrong_type();
         }
         load.order = window_order_of_shuffle(drawn);
         return Status{};
     }},
}};

// ordered_json keeps insertion order, so keys come out in table order.
template <class Owner, std::size_t N>
Json write_fields(const Owner& record, const std::array<StateField<Owner>, N>& fields) {
    Json out = Json::object();
    for (const StateField<Owner>& field : fields) {
        field.write(record, out[field.key]);
    }
    return out;
}

// The fields of a state in the order of its object. "load" is absent in states saved before
// they recorded their load.
constexpr const char* load_key = "load";
// The reader walks this table and ignores any JSON keys it does not list.
constexpr std::array<StateField<BatchState>, 13> batch_state_fields{{
    plain<&BatchState::fingerprint>("fingerprint"),
    plain<&BatchState::n_windows>("n_windows"),
    plain<&BatchState::seed>("seed"),
    plain<&BatchState::epoch>("epoch"),
    plain<&BatchState::position>("position"),
    plain<&BatchState::batch_size>("batch_size"),
    plain<&BatchState::shuffle>("shuffle"),
    plain<&BatchState::drop_last>("drop_last"),
    plain<&BatchState::rank>("rank"),
    plain<&BatchState::world_size>("world_size"),
    plain<&BatchState::padding>("padding"),
    {"permutation",
     [](const BatchState& state, Json& value) { value = permutation_name(state.permutation); },
     [](const Json& value, BatchState& state) {
         // Stored by name; a string that is no known name gets its own message rather than
         // wrong_type.
         std::string name;
         if (!read_value(value, name)) {
             return wrong_type();
         }
         const std::optional<Permutation> known = permutation_from_name(name);
         if (!known) {
             return Status::failure(ErrorCode::InvalidArgument,
                                    refusal + "unknown permutation '" + name + "'");
         }
         state.permutation = *known;
         return Status{};
     }},
    {load_key,
     [](const BatchState& state, Json& value) {
         // Dereferences load unconditionally; batch_state_to_json skips this field when load is
         // empty.
         value = write_fields(*state.load, saved_load_fields);
     },
     [](const Json& value, BatchState& state) {
         // An explicit null reads as no recorded load, the same as a missing key.
         if (value.is_null()) {
             state.load.reset();
             return Status{};
         }
         if (!value.is_object()) {
             return wrong_type();
         }
         SavedLoad load;
         for (const StateField<SavedLoad>& field : saved_load_fields) {
             // Inside a recorded load every field is required; a missing key is reported as a
             // wrong type.
             if (!value.contains(field.key)) {
                 return wrong_type();
             }
             VANTREL_RETURN_NOT_OK(field.read(value[field.key], load));
         }
         state.load = std::move(load);
         return Status{};
     }},
}};

} // namespace

Json batch_state_to_json(const BatchState& state) {
    Json out = Json::object();
    for (const StateField<BatchState>& field : batch_state_fields) {
        // Pointer comparison works here because the table entry was built from the same load_key
        // constant.
        if (field.key == load_key && !state.load) {
            continue;
        }
        field.write(state, out[field.key]);
    }
    return out;
}

Result<BatchState> batch_state_from_json(const Json& json) {
    if (!json.is_object()) {
        return wrong_type();
    }
    BatchState state;
    for (const StateField<BatchState>& field : batch_state_fields) {
        // Only "load" may be missing; any other missing key is refused with its name.
        if (!json.contains(field.key)) {
            if (field.key == load_key) {
                continue;
            }
            return Status::failure(ErrorCode::InvalidArgument,
                                   refusal + "it has no '" + field.key +
                                       "' (pass what BatchIterator.state_dict() returned)");
        }
        // Reading stops at the first field that fails, and that field's failure is returned.
        VANTREL_RETURN_NOT_OK(field.read(json[field.key], state));
    }
    return Result<BatchState>::success(std::move(state));
}

} // namespace vantrel
