/*
 * Builds CSV read options from an optional date column and an optional date format, compiling the
 * format text once and returning its failure status unchanged. The config overload adds the list
 * of used columns: the input columns first, then the target names. duplicate_column_message scans
 * a header for the first name that repeats among the used columns and the date column. It returns
 * a message that lists every position of that name, or an empty string when no wanted name
 * repeats.
 */
#include "vantrel/csv_io.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantrel {

Result<CsvReadOptions> make_csv_read_options(const std::optional<std::string>& date_column,
                                             const std::optional<std::string>& date_format) {
    CsvReadOptions options;
    options.date_column = date_column;
    // Without a format text, options.date_format keeps its default value and nothing is compiled.
    if (date_format) {
        Result<DateFormat> format = compile_date_format(*date_format);
        if (!format.is_ok()) {
            return Result<CsvReadOptions>::failure(std::move(format.status));
        }
        options.date_format = std::move(*format.value);
    }
    return Result<CsvReadOptions>::success(std::move(options));
}

Result<CsvReadOptions> make_csv_read_options(const DatasetConfig& config) {
    Result<CsvReadOptions> options = make_csv_read_options(config.date_column, config.date_format);
    // used_columns is filled only on success; a failed format status is passed back as it came.
    if (options.is_ok()) {
        std::vector<std::string> used = input_columns(config.feature_columns, config.known_columns);
        for (std::string& target : target_names(config)) used.push_back(std::move(target));
        options.value->used_columns = std::move(used);
    }
    return options;
}

std::string duplicate_column_message(const std::vector<std::string>& header,
                                     std::string_view date_column,
                                     const std::vector<std::string>& used,
                                     std::string_view source) {
    std::unordered_set<std::string_view> wanted(used.begin(), used.end());
    wanted.insert(date_column);
    // The first place of each name read; the first one seen again is reported.
    std::unordered_map<std::string_view, std::size_t> first_place;
    for (std::size_t at = 0; at < header.size(); ++at) {
        const std::string& name = header[at];
        // emplace succeeds on the first sight of a name, so only a second sight falls through;
        // names outside `wanted` may repeat freely and are never reported.
        if (!wanted.contains(name) || first_place.emplace(name, at).second) continue;
        // Every place of the name, in header order, counted from 1.
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) places.push_back(i + 1);
        std::string where;
        for (std::size_t k = 0; k < places.size(); ++k) {
            // Joins positions as a list: places {2, 5, 7} give "2, 5 and 7", and places {3, 4}
            // give "3 and 4".
            if (k > 0) where += k + 1 == places.size() ? " and " : ", ";
            where += std::to_string(places[k]);
        }
        // Two places read "twice"; three places read "3 times".
        const std::string times =
            places.size() == 2 ? "twice" : std::to_string(places.size()) + " times";
        return "Column '" + name + "' appears " + times + " in the header of " +
               std::string(source) + " (columns " + where + ")";
    }
    return {};
}

} // namespace vantrel
