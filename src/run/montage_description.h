// The montage description file beside the tiles: a text file whose lines carry
// the grid size ("Montage Positions - ... (X by Y)") and the overlap
// ("Montage= ... Overlap N"). Never fails and prints nothing.
#pragma once

#include <string>
#include <vector>

#include "common/grid_settings.h"

inline constexpr char kDescriptionPattern[] = "*.txt";

// Which file was read and what it gave, for the messages.
struct DescriptionRead {
    std::string path;                 // empty when the directory holds no *.txt entry
    std::vector<std::string> others;  // the further *.txt names, in byte order, not read
    bool gaveGrid = false;            // a positions line assigned X_SIZE (and Y_SIZE)
    bool gaveOverlap = false;
};

// Overwrites the settings that the file supplies; leaves the others alone.
DescriptionRead readMontageDescription(const std::string& prefix, GridSettings& settings);
