// A small scanf-style directive matcher for the montage description lines.
// We cannot hand these lines to sscanf: a number too large for int is
// undefined behaviour there, and the description file is arbitrary input.
//
// Directives, matched left to right until the first one that fails:
//   %*[^abc]  one or more bytes none of which is listed, discarded; stops
//             before a listed byte or at the end ([abc] without ^ keeps
//             only the listed bytes instead)
//   %d        white space, an optional sign, one or more decimal digits,
//             stored into the next target
//   %*d       the same, discarded
//   %%        a literal '%'
//   blank     any white space in the format consumes any amount of white
//             space in the text, none included; never fails
//   other     a literal byte that must equal the next byte of the text
// A number is accumulated as a signed 64-bit value held at the 64-bit limits
// and stored as its low 32 bits, so 2147483648 stores -2147483648 and any
// number beyond the 64-bit range stores -1 (0 when negative).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

// Each %d stores into the next target the moment it converts, so values
// stored before a failing directive stay stored. A %d with no target left, or
// a malformed directive, ends the match like a failing directive. The text
// ends at the end of the view; zero bytes in it are ordinary bytes.
// Returns how many targets were stored.
int scanDirectives(std::string_view text, std::string_view format,
                   std::initializer_list<int32_t*> targets);
