// Messages reach their stream as they are printed, so a user watching through
// a pipe sees each tile as it goes, in order with libtiff's reports.
#pragma once

#include <cstdio>
#include <string_view>

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void say(std::FILE* stream, const char* format, ...);

// Writes the bytes unchanged (paths are byte strings) and flushes.
void sayBytes(std::FILE* stream, std::string_view bytes);
