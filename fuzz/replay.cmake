# The fuzz targets' sources with a plain main instead of libFuzzer, as tests
# that replay the checked-in corpora and every input a fuzz run ever found
# faulty (fuzz/corpus/TARGET, fuzz/regression/TARGET). Any compiler.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_common.cmake)

quiltra_checked_core(quiltra_replay_core)

foreach(target ${QUILTRA_FUZZ_TARGETS})
  quiltra_fuzz_sources(${target} sources)
  add_executable(fuzz_${target}_replay ${sources} ${QUILTRA_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(fuzz_${target}_replay PRIVATE quiltra_replay_core quiltra_warnings)
  add_test(NAME fuzz_replay_${target}
           COMMAND fuzz_${target}_replay ${QUILTRA_FUZZ_DIR}/corpus/${target}
                   ${QUILTRA_FUZZ_DIR}/regression/${target})
endforeach()
