#include "vantrel/ticker_name.hpp"

#include <cctype>
#include <string_view>

namespace vantrel {

std::string ticker_name_of_file(const std::filesystem::path& file) {
    return ticker_name_of_stem(file.filename().stem().string());
}

std::string ticker_name_of_stem(std::string_view stem) {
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

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned lowest = 0x80;
        unsigned highest = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            lowest = lead == 0xE0 ? 0xA0 : 0x80;
            highest = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            lowest = lead == 0xF0 ? 0x90 : 0x80;
            highest = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? lowest : 0x80) || next > (k == 1 ? highest : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

} // namespace vantrel
