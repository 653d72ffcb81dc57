// Zeroing of band rows that were just handed on. They are placed into again
// only after a whole band or more has passed through the cache, so the zeros
// go straight to memory instead of first reading in the lines they replace.
#pragma once

#include <cstddef>

void clearRows(void* rows, size_t bytes);
