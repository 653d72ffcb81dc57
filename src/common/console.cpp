/*
 * Prints formatted text or raw bytes, flushing after each call so nothing waits in a buffer.
 */
#include "common/console.h"

#include <cstdarg>

void say(std::FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

void sayBytes(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}
