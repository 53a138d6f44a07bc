# SPDX-License-Identifier: MIT
# The tests of the Windows build, run through Wine (the toolchain's
# CROSSCOMPILING_EMULATOR). They are the suite's tests that hold for Windows
# as they stand; the files left out test what only POSIX systems have:
#   cli_pipe_test, pipe_test      a writer that forks to feed a pipe
#   interrupt_test                signals sent to a running program
#   links_beneath_test, create_links_test
#                                 symbolic links made by the tests (Windows
#                                 needs a privilege for them)
#   hostile_archive_test          setrlimit caps on file size and memory
#   mount_test                    FUSE
#   engine_test, output_file_test, deep_tree_test
#                                 descriptors of directories (openat), and
#                                 address-space limits on a process
#   ordered_test                  the stack size of a running thread
#   create_refusal_test           sockets, FIFOs and devices to refuse
#   create_output_test            archives written to FIFOs, sockets and devices,
#                                 and through shell pipes
#   create_progress_test          a pseudo-terminal to draw the progress on
# The decoders' tables leave out the streams libdeflate makes: there is no
# libdeflate to link.
# The fixture library (tests/CMakeLists.txt) also starts pakcreate and pak
# here: the Windows tests of both are in the one executable below.
target_compile_definitions(pakfixture PUBLIC
  PAKCREATE_PATH="$<TARGET_FILE:pakcreate>"
  PAK_PATH="$<TARGET_FILE:pakcli>")

add_executable(windows_tests
  header_test.cpp
  index_entry_test.cpp
  inflate_test.cpp
  run_sequence_test.cpp
  walk_test.cpp
  extraction_test.cpp
  item_reader_test.cpp
  inflate_fast_test.cpp
  inflate_parallel_test.cpp
  place_test.cpp
  escape_test.cpp
  plan_test.cpp
  cli_test.cpp
  name_bytes_test.cpp
  pattern_test.cpp
  cli_habits_test.cpp
  deep_levels_test.cpp
  windows_names_test.cpp
  create_round_trip_test.cpp
  create_pieces_test.cpp
  create_whole_files_test.cpp)
target_compile_options(windows_tests PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows_compat.h)
target_link_libraries(windows_tests PRIVATE pakfixture paktool pakcreator GTest::gtest_main)
add_dependencies(windows_tests pakextract pakcreate pakcli)
gtest_discover_tests(windows_tests DISCOVERY_TIMEOUT 120)
if(NOT PAK_LIBDEFLATE)
  # pakcreate's --best is zlib's -9 there.
  target_compile_definitions(windows_tests PRIVATE PAK_TESTS_WITHOUT_LIBDEFLATE)
endif()
