/*
 * Seeded generators of cell texts for differential tests of a time-series reader:
 * DateTextGenerator yields date cells and ValueTextGenerator numeric value cells. Each holds one
 * std::mt19937_64 seeded by its constructor, and every helper draws from it through pick, so a
 * seed fixes the whole sequence of texts. next() rolls for a category and builds a text from
 * smaller parts such as year, zone or digits. It may then pass the text through mutate, truncate
 * or pad to break it. The two classes share no state, and a call to next advances only its own
 * engine.
 */
#pragma once

// Random texts for the differential tests of the time-series input: date cells and value cells,
// well-formed and malformed, deterministic for a seed.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>

namespace vantrel_test {

/// Date cell texts: calendar forms (plain and odd), integer epochs around the unit bands,
/// mutations, truncations, blanks around, and garbage.
class DateTextGenerator {
public:
    // Equal seeds give equal sequences of texts; the engine is the generator's only state.
    explicit DateTextGenerator(std::uint64_t seed) : rng_(seed) {}

    std::string next() {
        // Ten equal outcomes: plain calendar texts take 3, mutated calendar texts 2, and truncated
        // calendar, padded calendar, plain integer, mutated integer and garbage 1 each.
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
            return calendar();
        case 3:
        case 4:
            return mutate(calendar());
        case 5:
            return truncate(calendar());
        case 6:
            return integer();
        case 7:
            return mutate(integer());
        case 8:
            return garbage();
        default:
            return pad(calendar());
        }
    }

private:
    std::mt19937_64 rng_;

    // The result lies in [0, n); n must not be zero, and every call here passes a positive
    // constant, a table size or a size plus one or two.
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
    // Pads with leading zeros up to width but never cuts: digits(7, 4) gives "0007", digits(12345,
    // 4) stays "12345", and width 0 leaves the plain number.
    std::string digits(std::uint64_t value, int width) {
        std::string s = std::to_string(value);
        while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
        return s;
    }
    // One roll in 20 gives a wild value below `wild` at a random width from 0 to width+1, and one
    // in 20 the typical value unpadded. The rest give a value below `typical` zero-padded to
    // width. For width 2 and typical 25 that is mostly "00" to "24", sometimes "7" or "083".
    std::string field(int width, std::uint64_t typical, std::uint64_t wild) {
        const auto roll = pick(20);
        if (roll == 0) return digits(pick(wild), static_cast<int>(pick(width + 2)));
        if (roll == 1) return std::to_string(pick(typical));
        return digits(pick(typical), width);
    }
    // Four equal branches: a year from the fixed list, any year 0000 to 9999, a field of up to
    // five digits, or 1950 to 2049. field(4, 100000, 100000) lets a value like 12345 stay five
    // digits, since digits only pads.
    std::string year() {
        static const std::uint64_t bands[] = {1969, 1970, 1677, 2262, 2000, 2038, 1900, 9999, 0};
        const auto roll = pick(4);
        if (roll == 0) return digits(bands[pick(9)], 4);
        if (roll == 1) return digits(pick(10000), 4);
        if (roll == 2) return field(4, 100000, 100000);
        return digits(1950 + pick(100), 4);
    }
    /// A month (limit 13) or a day (limit 32): mostly one that exists, sometimes any.
    std::string month_or_day(std::uint64_t limit) {
        // In 1 of 4 a field whose typical bound is the limit, so month 00 and day 00 or 29 to 31
        // appear, and in its wild branch anything below 100.
        if (pick(4) == 0) return field(2, limit, 100);
        // Months 01 to 12 and days only 01 to 28, so this branch never names a day that some month
        // lacks.
        return digits(1 + pick(limit == 13 ? 12 : 28), 2);
    }
    // Typical hours stay below 25, minutes below 61 and seconds below 62, so 24, 60 and 61 occur
    // at the edges. Of eight length rolls, one gives hours alone, one hh:mm and six hh:mm:ss.
    std::string time_of_day() {
        std::string s = field(2, 25, 100);
        const auto length = pick(8);
        if (length == 0) return s;
        s += ":" + field(2, 61, 100);
        if (length == 1) return s;
        return s + ":" + field(2, 62, 100);
    }
    std::string zone() {
        static const char* signs[] = {"+", "-"};
        // Offset hours are 00 to 23, but 00 to 29 in 1 of 5; minutes are 00, 15, 30 or 45, but 00
        // to 69 in 1 of 5.
        std::string s = signs[pick(2)] + digits(pick(5) == 0 ? pick(30) : pick(24), 2);
        const std::string minutes = digits(pick(5) == 0 ? pick(70) : pick(4) * 15, 2);
        // Forms +hh and +hhmm take 1 in 4 each, and +hh:mm the other half.
        switch (pick(4)) {
        case 0:
            return s;
        case 1:
            return s + minutes;
        default:
            return s + ":" + minutes;
        }
    }
    std::string suffix() {
        std::string s;
        // A fraction appears in 1 of 3 texts, with a comma instead of a point in 1 of 6 of those.
        if (pick(3) == 0) {
            s += pick(6) == 0 ? "," : ".";
            // Usually 1 to 9 digits; in 1 of 8 it is 0 to 11, so a bare separator or an overlong
            // fraction can appear.
            const auto count = pick(8) == 0 ? pick(12) : 1 + pick(9);
            for (std::uint64_t i = 0; i < count; ++i) s += static_cast<char>('0' + pick(10));
        }
        // Endings over eight rolls: Z takes 1, a zone 2, an odd ending 1, a space then a zone 1,
        // and none 3.
        switch (pick(8)) {
        case 0:
            return s + "Z";
        case 1:
        case 2:
            return s + zone();
        case 3: {
            static const char* odd[] = {" Z", " ", "z", " x", ":", "-", "5", "ZZ"};
            return s + odd[pick(8)];
        }
        case 4:
            return s + " " + zone();
        default:
            return s;
        }
    }
    std::string calendar() {
        std::string s = year() + "-" + month_or_day(13) + "-" + month_or_day(32);
        // One calendar text in 8 stops after the date, which always has three dash-separated parts
        // even when a part is malformed.
        if (pick(8) == 0) return s;
        // One draw in four takes one of these separators, including none, a tab and a lower-case
        // t; the others take a space or T with equal chance.
        static const char* odd_separators[] = {"", "  ", "\t", "t", "x", " T"};
        if (pick(4) == 0)
            s += odd_separators[pick(std::size(odd_separators))];
        else
            s += pick(2) == 0 ? " " : "T";
        return s + time_of_day() + suffix();
    }
    std::string integer() {
        static const std::int64_t bands[] = {0,
                                             4999999999,
                                             5000000000,
                                             4999999999999,
                                             5000000000000,
                                             4999999999999999,
                                             5000000000000000,
                                             std::numeric_limits<std::int64_t>::max(),
                                             1614816000,
                                             -1};
        // Six rolls: a random signed 64-bit value, a random unsigned one, 1 to 25 nines, and three
        // rolls for a listed base moved by -2 to 2.
        const auto roll = pick(6);
        std::string s;
        if (roll == 0) {
            s = std::to_string(static_cast<std::int64_t>(rng_()));
        } else if (roll == 1) {
            s = std::to_string(rng_()); // may exceed int64
        } else if (roll == 2) {
            // Nineteen nines already exceed the signed 64-bit maximum, and twenty exceed the
            // unsigned one.
            s = std::string(pick(25) + 1, '9');
        } else {
            const std::int64_t base = bands[pick(10)];
            const auto delta = static_cast<std::int64_t>(pick(5)) - 2;
            // At int64 max only downward moves are taken, subtracting the size of delta so nothing
            // overflows: delta -1 and 1 both give max - 1. The base -1 moves to -3 through 1.
            const bool at_max = base == std::numeric_limits<std::int64_t>::max();
            s = std::to_string(at_max ? base - (delta < 0 ? -delta : delta) : base + delta);
        }
        // Negates in 1 of 4 unless already negative; s is never empty here, since every branch
        // yields at least one character.
        if (pick(4) == 0 && s[0] != '-') s.insert(0, "-");
        // In 1 of 8 one to five zeros go in right after any minus, e.g. "-42" becomes "-00042".
        if (pick(8) == 0) s.insert(s[0] == '-' ? 1 : 0, std::string(pick(5) + 1, '0'));
        // Half of the negated int64 maximums become the int64 minimum. In 1 of 16 of all texts the
        // result is replaced by one below it, so both sides of the signed lower bound are covered.
        if (s == "-9223372036854775807" && pick(2) == 0) s = "-9223372036854775808";
        if (pick(16) == 0) s = "-9223372036854775809";
        return s;
    }
    std::string mutate(std::string s) {
        // Holds blanks, control characters, a quote, a comma and two non-ASCII bytes; sizeof minus
        // one below leaves out the array's terminating NUL, which is drawn separately in 1 of 30.
        static const char alphabet[] = "0123456789-: T.+eEZx\t\r\n\v\f\",\x80\xff";
        const auto edits = 1 + pick(3);
        for (std::uint64_t e = 0; e < edits; ++e) {
            const auto kind = pick(3);
            const char c = pick(30) == 0 ? '\0' : alphabet[pick(sizeof(alphabet) - 1)];
            // at may equal size, so an insert can append; replace and erase need at below size,
            // and otherwise the edit leaves the text as it was.
            const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
            // An empty text always gets an insertion, whatever kind was drawn.
            if (kind == 0 || s.empty()) {
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
            } else if (kind == 1 && at < s.size()) {
                s[at] = c;
            } else if (at < s.size()) {
                s.erase(at, 1);
            }
        }
        return s;
    }
    // Keeps a prefix of length 0 to size, so both an empty cell and the whole text are possible.
    std::string truncate(std::string s) { return s.substr(0, pick(s.size() + 1)); }
    std::string garbage() {
        // The doubled characters make '-', ':' and the space twice as likely as each other
        // character.
        static const char alphabet[] = "0123456789--::  T.+e";
        std::string s;
        // Length 0 to 23, so an empty cell is among the outcomes.
        const auto length = pick(24);
        for (std::uint64_t i = 0; i < length; ++i) s += alphabet[pick(sizeof(alphabet) - 1)];
        return s;
    }
    std::string pad(std::string s) {
        static const char* blanks[] = {" ", "\t", "\r", "\n", "\v", "\f", "  \r"};
        // Each side draws its blank independently, so the two sides often differ.
        return blanks[pick(7)] + s + blanks[pick(7)];
    }
};

/// Value cell texts: printed doubles of every magnitude, decimal strings near the ends of the
/// double range and near rounding midpoints, long mantissas, zeros, the words strtod knows,
/// hexadecimal floats, signs, and mutations of all these.
class ValueTextGenerator {
public:
    explicit ValueTextGenerator(std::uint64_t seed) : rng_(seed) {}

    std::string next() {
        // Twelve equal outcomes: printed doubles and mutations take 2 each, and the other kinds 1
        // each. The last is split between an integer below 10^8 and a boundary text.
        switch (pick(12)) {
        case 0:
        case 1:
            return printed_double();
        case 2:
            return price();
        case 3:
            return decimal_string();
        case 4:
            return midpoint();
        case 5:
            return zero();
        case 6:
            return word();
        case 7:
            return hexadecimal();
        case 8:
            return long_mantissa();
        case 9:
        case 10:
            return mutate(next_plain());
        default:
            return pick(2) == 0 ? std::to_string(pick(100000000)) : boundary();
        }
    }

private:
    std::mt19937_64 rng_;

    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

    // Only these four kinds are mutated; midpoints, zeros, hexadecimal floats and long mantissas
    // reach the output unmutated.
    std::string next_plain() {
        switch (pick(4)) {
        case 0:
            return printed_double();
        case 1:
            return price();
        case 2:
            return decimal_string();
        default:
            return word();
        }
    }
    // Reads 64 random bits as a double and draws again on infinity or NaN, which arise only when
    // all exponent bits are set. Every finite double, subnormals and negative zero included, can
    // come out.
    double any_double() {
        for (;;) {
            const std::uint64_t bits = rng_();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d)) return d;
        }
    }
    // snprintf never writes past the 512 bytes and cuts a longer text; the callers keep %f below
    // 1e25 with at most 21 decimals, well within that size.
    std::string format(const char* fmt, int precision, double d) {
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, precision, d);
        return buf;
    }
    std::string printed_double() {
        double d = any_double();
        // In 1 of 3, d is replaced by a uniform value in [0, 1e6): the top 53 bits of a draw
        // scaled by 2^-53 lie in [0, 1).
        if (pick(3) == 0) d = std::ldexp(static_cast<double>(rng_() >> 11), -53) * 1e6;
        // Formats: 17 significant digits, 1 to 17 significant digits, scientific with 0 to 24
        // decimals, or fixed with 0 to 21 decimals.
        switch (pick(4)) {
        case 0:
            return format("%.*g", 17, d);
        case 1:
            return format("%.*g", static_cast<int>(1 + pick(17)), d);
        case 2:
            return format("%.*e", static_cast<int>(pick(25)), d);
        default:
            // Fixed notation is used only below 1e25; larger magnitudes print as 17-digit %g, so
            // texts stay short.
            return std::fabs(d) < 1e25 ? format("%.*f", static_cast<int>(pick(22)), d)
                                       : format("%.*g", 17, d);
        }
    }
    std::string price() {
        // The fraction is not zero-padded, so a draw of 7 gives ".7", never ".0007"; one price in
        // 10 is negative.
        std::string s = std::to_string(pick(100000)) + "." + std::to_string(pick(10000));
        return pick(10) == 0 ? "-" + s : s;
    }
    std::string digits(std::size_t count) {
        std::string s;
        for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('0' + pick(10));
        return s;
    }
    std::string decimal_string() {
        std::string s;
        if (pick(3) == 0) s += '-';
        // Both parts have 0 to 25 digits, so texts such as "", "-", "." or "-.e5" come out among
        // well-formed ones.
        s += digits(pick(26));
        if (pick(2) == 0) s += "." + digits(pick(26));
        if (pick(2) == 0) {
            s += pick(2) == 0 ? 'e' : 'E';
            const auto sign = pick(3);
            if (sign == 1) s += '-';
            if (sign == 2) s += '+';
            // Band 0 puts the exponent at 280 to 339, near the top of the double range, and band 1
            // at 0 to 29. Bands 2 and 3 place it anywhere from 0 to 399.
            const auto band = pick(4);
            long exponent = static_cast<long>(pick(400));
            if (band == 0) exponent = 280 + static_cast<long>(pick(60));
            if (band == 1) exponent = static_cast<long>(pick(30));
            s += std::to_string(exponent);
        }
        return s;
    }
    std::string midpoint() {
        // Halfway between two neighbouring doubles, printed exactly, or one unit off in the
        // last printed digit: the hardest inputs for correct rounding.
        const double d = std::fabs(any_double());
        // For the largest finite double the successor is infinity and no midpoint exists, so the
        // text "1" is returned instead.
        const double up = std::nextafter(d, INFINITY);
        if (!std::isfinite(up)) return "1";
        // The sum and halving run in long double, so the one extra bit the midpoint needs can be
        // held where that type is wider than double.
        const long double mid = (static_cast<long double>(d) + static_cast<long double>(up)) / 2;
        char buf[1024];
        // 20 to 779 digits after the point in %Le form; the 1024-byte buffer leaves room for the
        // sign, leading digit, point and exponent.
        std::snprintf(buf, sizeof buf, "%.*Le", static_cast<int>(20 + pick(760)), mid);
        std::string s = buf;
        if (pick(3) == 0) {
            // %Le of a finite value always contains an 'e', so e - 1 indexes the last mantissa
            // digit.
            const auto e = s.find('e');
            char& last = s[e - 1];
            // That digit goes up by one, or from 9 to 8, moving the text just off the midpoint.
            last = last == '9' ? '8' : static_cast<char>(last + 1);
        }
        return s;
    }
    std::string boundary() {
        // Around the limits of the exact short path: 2^53, 19 and 20 digits, 22 and 23 decimals.
        static const char* texts[] = {
            "9007199254740992",         "9007199254740993",
            "9007199254740991",         "-9007199254740993",
            "900719925474099.3",        "0.9007199254740993",
            "9007199254740993.0",       "1234567890123456789",
            "12345678901234567890",     "9999999999999999999",
            "18446744073709551615",     "18446744073709551616",
            "0.0000000000000000000001", "0.00000000000000000000001",
            "1.2345678901234567891",    "123456789.0123456789",
            "4503599627370497.5",       "0.1000000000000000055511151231257827",
        };
        std::string s = texts[pick(std::size(texts))];
        // In 1 of 3 texts one of the last two characters becomes a random digit; where the
        // second-last is a point, as in "900719925474099.3", the point is lost.
        if (pick(3) == 0 && s.size() > 2)
            s[s.size() - 1 - pick(2)] = static_cast<char>('0' + pick(10));
        return s;
    }
    std::string zero() {
        static const char* zeros[] = {"0",       "-0",    "0.0", "0.000",     ".0",
                                      "0.",      "00000", "0e5", "0e-999",    "0e999999999",
                                      "-0.0e-5", "0E+0",  "-.0", "000.000e10"};
        // Spellings of zero with signs, bare points, padding zeros and exponents far outside the
        // double range.
        return zeros[pick(std::size(zeros))];
    }
    std::string word() {
        static const char* words[] = {"inf",       "INF",   "-inf",  "+inf", "infinity",
                                      "-Infinity", "infin", "nan",   "NaN",  "-nan",
                                      "nan(123)",  "nan(",  "nan()", "+nan", "in"};
        // Besides full spellings, the table holds fragments such as "infin", "in", "nan(" and
        // "nan()".
        return words[pick(std::size(words))];
    }
    std::string hexadecimal() {
        static const char* hex[] = {"0x10",
                                    "0X1p3",
                                    "0x1.8p1",
                                    "-0x1p-1074",
                                    "0x1p-1075",
                                    "0x1p1024",
                                    "0x1.fffffffffffffp1023",
                                    "0x",
                                    "0xg",
                                    "0x.8"};
        // Exact values in range, the smallest negative subnormal and half the smallest subnormal,
        // a power that overflows, the largest finite double, and forms with no digits.
        return hex[pick(std::size(hex))];
    }
    std::string long_mantissa() {
        // One to three integer digits and 18 to 817 fraction digits, more than a double holds,
        // with a negative exponent up to 329 in half of the texts.
        std::string s = digits(1 + pick(3)) + "." + digits(18 + pick(800));
        if (pick(2) == 0) s += "e-" + std::to_string(pick(330));
        return s;
    }
    std::string mutate(std::string s) {
        static const char alphabet[] = "0123456789.eE+-xXpPinfaN _,\t\x80";
        // One edit per text, against one to three for date texts; the alphabet adds the letters of
        // exponent, hexadecimal, inf and nan spellings, and a NUL comes in 1 of 20.
        const char c = pick(20) == 0 ? '\0' : alphabet[pick(sizeof(alphabet) - 1)];
        // at may equal size: an insert then appends, while replace and erase do nothing.
        const std::size_t at = pick(s.size() + 1);
        switch (pick(3)) {
        case 0:
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
        case 1:
            if (at < s.size()) s[at] = c;
            break;
        default:
            if (at < s.size()) s.erase(at, 1);
        }
        return s;
    }
};

} // namespace vantrel_test
