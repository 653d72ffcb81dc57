// Directory-entry name patterns such as "*.tif*" and "*.txt": '*' matches any
// run of bytes (the empty run included), every other byte matches itself with
// ASCII letters compared case-insensitively. The one matcher for tiles and the
// montage description file.
#pragma once

#include <string_view>

bool nameMatchesPattern(std::string_view name, std::string_view pattern);
