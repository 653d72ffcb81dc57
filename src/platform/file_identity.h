// What tells one state of a file from another: the file itself (device and
// inode), its size and its last change of content or status. A file rewritten
// in place keeps its inode; a copy that keeps the times (cp -p) changes the
// status time.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t bytes = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;
};

FileIdentity fileIdentity(const struct stat& st);

bool operator==(const FileIdentity& a, const FileIdentity& b);
inline bool operator!=(const FileIdentity& a, const FileIdentity& b) {
    return !(a == b);
}
