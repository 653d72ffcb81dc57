// A private directory for the inputs the targets hand to the tool as files:
// on tmpfs where there is one, so the file system costs next to nothing per
// input. Created on first use, removed with its files when the process exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The directory as a path prefix, ending in '/'. Aborts when none can be made.
const std::string& scratchPrefix();

// Writes (creates or truncates) scratchPrefix() + name; aborts on failure, since
// an input that never reached the tool would pass unnoticed.
std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size);

// Removes scratchPrefix() + name if it exists.
void removeScratchFile(const std::string& name);
