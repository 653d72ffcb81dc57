// Small files that must survive a crash whole or not at all: written under a
// temporary name beside their place, synced, renamed into it, and the
// directory synced, so that a reader sees the old file, the new one, or none.
#pragma once

#include <string>

// False with errno set on any failure; nothing is left under the temporary name.
bool writeFileDurably(const std::string& path, const std::string& bytes);

// The whole file; false with errno set when it cannot be read.
bool readWholeFile(const std::string& path, std::string& bytes);

// Syncs a directory, so that the names made or removed in it last.
bool syncDirectory(const std::string& directory);
