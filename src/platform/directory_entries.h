// Lists the entries directly in one directory (no descent) whose names match a
// pattern: files, directories and hidden entries alike, in no particular order.
// A directory that cannot be read yields nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// `prefix` is the directory as a path prefix: "" for the current directory,
// otherwise ending in '/'. Returns the matching entry names (not full paths).
std::vector<std::string> matchingEntryNames(const std::string& prefix, std::string_view pattern);
