/*
 * Scans ASCII decimal prefixes independent of locale, holding the magnitude at a cap instead of
 * overflowing.
 */
#include "run/ascii_number.h"

namespace {

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t skipAsciiSpace(std::string_view text, std::size_t from) {
    while (from < text.size() && isAsciiSpace(text[from])) {
        ++from;
    }
    return from;
}

DecimalPrefix scanDecimalPrefix(std::string_view text, std::size_t from) {
    DecimalPrefix number;
    std::size_t i = skipAsciiSpace(text, from);
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        number.negative = text[i] == '-';
        ++i;
    }
    // A sign with no digit after it leaves found false, and end points just past the sign.
    number.found = i < text.size() && isAsciiDigit(text[i]);
    for (; i < text.size() && isAsciiDigit(text[i]); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Whenever magnitude*10+digit would pass 2^63, the cap is stored instead. Every later
        // digit keeps it there, because the cap is always above (cap-digit)/10.
        number.magnitude = number.magnitude > (kDecimalMagnitudeCap - digit) / 10
                               ? kDecimalMagnitudeCap
                               : number.magnitude * 10 + digit;
    }
    number.end = i;
    return number;
}
