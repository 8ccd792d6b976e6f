/*
 * Turns file names and raw ticker text into ticker names by removing whitespace and upper-casing
 * every byte, taking the name of a ".csv" or ".csv.gz" file from the part before that ending. It
 * also builds the duplicate-ticker message with its two paths in a fixed order, and checks that
 * text is well-formed UTF-8.
 */
#include "vantrel/ticker_name.hpp"

#include <cctype>
#include <string_view>

namespace vantrel {

namespace {

// Whether `text` ends in `suffix` (lower-case ASCII), letters compared in any case.
bool ends_with_any_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        // Only the tail is lowered, so `suffix` must already be lower case.
        if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
    }
    return true;
}

// The length of the ticker-file ending of a file name: ".csv.gz" or ".csv" in any case, or 0.
std::size_t ticker_file_ending(std::string_view name) {
    // ".csv.gz" is tested first so "x.csv.gz" loses all seven characters, not just ".gz".
    if (ends_with_any_case(name, ".csv.gz")) return 7;
    if (ends_with_any_case(name, ".csv")) return 4;
    return 0;
}

} // namespace

std::string ticker_name_of_file(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const std::size_t ending = ticker_file_ending(name);
    // With no CSV ending, stem() drops only the last extension: "msft.txt" gives "MSFT".
    return ticker_name_of_stem(ending > 0 ? name.substr(0, name.size() - ending)
                                          : file.filename().stem().string());
}

std::string ticker_name_of_stem(std::string_view stem) {
    std::string ticker;
    ticker.reserve(stem.size());
    for (const char c : stem) {
        const auto byte = static_cast<unsigned char>(c);
        // Whitespace anywhere is dropped, so "brk b" gives "BRKB".
        if (std::isspace(byte)) {
            continue;
        }
        ticker.push_back(static_cast<char>(std::toupper(byte)));
    }
    return ticker;
}

std::string ticker_of_input_file(const std::filesystem::path& file) {
    if (ticker_file_ending(file.filename().native()) == 0) return {};
    return ticker_name_of_file(file);
}

std::string duplicate_ticker_message(std::string_view ticker, const std::filesystem::path& one,
                                     const std::filesystem::path& other) {
    // Ordering by the native path text makes the message the same whichever file was met first.
    const bool in_order = one.native() <= other.native();
    const std::filesystem::path& first = in_order ? one : other;
    const std::filesystem::path& second = in_order ? other : one;
    return "Duplicate ticker " + std::string(ticker) + " from files " + first.string() + " and " +
           second.string();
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
        // Leads 0xC0, 0xC1 and 0xF5 and up are rejected as overlong or out of range, as are stray
        // continuation bytes 0x80 to 0xBF.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // Narrowing the second byte rejects overlong 0xE0 forms, 0xED surrogates, 0xF0
            // overlongs and 0xF4 values past U+10FFFF.
            lowest = lead == 0xE0 ? 0xA0 : 0x80;
            highest = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            lowest = lead == 0xF0 ? 0x90 : 0x80;
            highest = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails.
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
