// Decimal numbers as the C locale reads them, whatever the user's locale:
// ASCII white space, an optional sign, ASCII digits. Shared by the command
// line's number rule and the description file's directive matcher, which
// differ only in what they do with a number too large for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

bool isAsciiSpace(char c);

// Index of the first byte at or after `from` that is not ASCII white space.
std::size_t skipAsciiSpace(std::string_view text, std::size_t from);

struct DecimalPrefix {
    bool found = false;  // at least one digit followed the blanks and the sign
    bool negative = false;
    // Exact up to 2^63 and held there beyond, which is enough to tell any
    // 32-bit or 64-bit limit apart.
    uint64_t magnitude = 0;
    std::size_t end = 0;  // index just past the digits
};

inline constexpr uint64_t kDecimalMagnitudeCap = uint64_t{1} << 63;

// Reads white space, an optional sign and the run of digits from `from` on;
// whatever follows is left to the caller.
DecimalPrefix scanDecimalPrefix(std::string_view text, std::size_t from);
