// The number rule for the grid settings on the command line: leading white
// space, an optional sign, decimal digits; whatever follows is ignored.
#pragma once

#include <cstdint>

// Assigns `value` and returns true when the text starts with a number in the
// signed 32-bit range; otherwise leaves `value` alone and returns false.
bool readArgumentNumber(const char* text, int32_t& value);
