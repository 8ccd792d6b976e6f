#include "vantrel/csv_io.hpp"

#include <utility>

namespace vantrel {

Result<CsvReadOptions> make_csv_read_options(const std::optional<std::string>& date_column,
                                             const std::optional<std::string>& date_format) {
    CsvReadOptions options;
    options.date_column = date_column;
    if (date_format) {
        Result<DateFormat> format = compile_date_format(*date_format);
        if (!format.is_ok()) {
            return Result<CsvReadOptions>::failure(std::move(format.status));
        }
        options.date_format = std::move(*format.value);
    }
    return Result<CsvReadOptions>::success(std::move(options));
}

} // namespace vantrel
