/*
 * Reads a signed 32-bit number from a decimal prefix, refusing anything outside the int32 range.
 */
#include "run/argument_number.h"

#include "run/ascii_number.h"

bool readArgumentNumber(const char* text, int32_t& value) {
    const DecimalPrefix number = scanDecimalPrefix(text, 0);
    // Magnitude limit: 2^31 for a negative number, 2^31 - 1 otherwise.
    const uint64_t limit = number.negative ? uint64_t{2147483648} : uint64_t{2147483647};
    if (!number.found || number.magnitude > limit) {
        return false;
    }
    // For example, -2147483648 has magnitude 2^31. It is negated in 64 bits before narrowing, so
    // it fits.
    const int64_t magnitude = static_cast<int64_t>(number.magnitude);
    value = static_cast<int32_t>(number.negative ? -magnitude : magnitude);
    return true;
}
