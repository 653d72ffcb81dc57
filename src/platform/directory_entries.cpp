/*
 * Reads one directory's entries with opendir and readdir, keeping the names that match.
 */
#include "platform/directory_entries.h"

#include <dirent.h>

#include <cerrno>

#include "platform/name_pattern.h"

bool matchingEntryNames(const std::string& prefix, std::string_view pattern,
                        std::vector<std::string>& names, int* error) {
    // Cleared first, so a failed open leaves it empty and a failed read leaves the names gathered
    // so far.
    names.clear();
    DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
    if (dir == nullptr) {
        if (error != nullptr) {
            *error = errno;
        }
        return false;
    }
    for (;;) {
        // readdir tells the end from a failure only through errno.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string_view name(entry->d_name);
        // The directory itself and its parent are never listed.
        if (name == "." || name == "..") {
            continue;
        }
        if (nameMatchesPattern(name, pattern)) {
            names.emplace_back(name);
        }
    }
    // errno is read before closedir, which could change it.
    const bool complete = errno == 0;
    if (!complete && error != nullptr) {
        *error = errno;
    }
    closedir(dir);
    return complete;
}
