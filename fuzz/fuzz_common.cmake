# Shared by the libFuzzer build (fuzz/CMakeLists.txt) and the replay tests
# (tests/CMakeLists.txt), which run the same target sources without libFuzzer.
set(QUILTRA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUILTRA_FUZZ_TARGETS tile description positions)

# quiltra_core's own sources with the stack memory taken from calloc instead of
# mmap, so AddressSanitizer sees the stack's bounds.
function(quiltra_checked_core name)
  get_target_property(sources quiltra_core SOURCES)
  list(FILTER sources EXCLUDE REGEX "/platform/zeroed_memory\\.cpp$")
  add_library(${name} STATIC ${sources} ${QUILTRA_FUZZ_DIR}/checked_memory.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC TIFF::TIFF ${QUILTRA_XXHASH_LIBRARY} PRIVATE quiltra_warnings)
endfunction()

# The sources of one target (tile, description or positions), without any main.
function(quiltra_fuzz_sources target out)
  set(${out} ${QUILTRA_FUZZ_DIR}/fuzz_${target}.cpp ${QUILTRA_FUZZ_DIR}/scratch_dir.cpp
      ${QUILTRA_FUZZ_DIR}/tile_model.cpp PARENT_SCOPE)
endfunction()
