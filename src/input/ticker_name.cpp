#include "vantrel/ticker_name.hpp"

#include <cctype>

namespace vantrel {

std::string ticker_name_of_file(const std::filesystem::path& file) {
    const std::string stem = file.filename().stem().string();
    std::string ticker;
    ticker.reserve(stem.size());
    for (const char c : stem) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte)) {
            continue;
        }
        ticker.push_back(static_cast<char>(std::toupper(byte)));
    }
    return ticker;
}

} // namespace vantrel
