// Lists the entries directly in one directory (no descent) whose names match a
// pattern: files, directories and hidden entries alike, in no particular order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// `prefix` is the directory as a path prefix: "" for the current directory,
// otherwise ending in '/'. Fills `names` with the matching entry names (not
// full paths); false when the directory cannot be opened or read to its end,
// and then `error`, when given, holds the errno.
bool matchingEntryNames(const std::string& prefix, std::string_view pattern,
                        std::vector<std::string>& names, int* error = nullptr);
