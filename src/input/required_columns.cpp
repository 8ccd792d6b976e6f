/*
 * Checks that every feature, target and known column name is among `column_names`, walking the
 * groups in that order. It stops at the first absent name and returns an InputFormat failure built
 * by column_not_found_message, which gets the group kind, the name, the date column name and the
 * full header. An empty status means every name was found.
 */
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vantrel/csv_io.hpp"

namespace vantrel {

Status check_required_columns(const std::vector<std::string>& features,
                              const std::vector<std::string>& targets,
                              const std::vector<std::string>& known,
                              const std::optional<std::string>& date_column,
                              const std::vector<std::string>& column_names) {
    const std::unordered_set<std::string_view> present(column_names.begin(), column_names.end());
    // Falls back to "Date" when no date column is given; this name only feeds the message.
    const std::string_view date = date_column ? std::string_view(*date_column) : "Date";
    const std::pair<std::string_view, const std::vector<std::string>*> groups[] = {
        {"Feature", &features}, {"Target", &targets}, {"Known", &known}};
    for (const auto& [kind, names] : groups) {
        for (const std::string& name : *names) {
            if (!present.contains(name)) {
                return Status::failure(ErrorCode::InputFormat,
                                       column_not_found_message(kind, name, date, column_names));
            }
        }
    }
    return {};
}

} // namespace vantrel
