#include "platform/directory_entries.h"

#include <dirent.h>

#include "platform/name_pattern.h"

std::vector<std::string> matchingEntryNames(const std::string& prefix, std::string_view pattern) {
    std::vector<std::string> names;
    DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        if (nameMatchesPattern(name, pattern)) {
            names.emplace_back(name);
        }
    }
    closedir(dir);
    return names;
}
