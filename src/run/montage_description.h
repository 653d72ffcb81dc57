// The montage description file beside the tiles: a text file whose lines carry
// the grid size ("Montage Positions - ... (X by Y)") and the overlap
// ("Montage= ... Overlap N"). Never fails and prints nothing.
#pragma once

#include <string>

#include "common/grid_settings.h"

inline constexpr char kDescriptionPattern[] = "*.txt";

// Overwrites the settings that the file supplies; leaves the others alone.
void readMontageDescription(const std::string& prefix, GridSettings& settings);
