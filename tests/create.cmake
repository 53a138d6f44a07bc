# SPDX-License-Identifier: MIT
# The tests of pakcreate and of the library's writer: round trips through the
# real programs, and the refusals, some run in-process through the program's
# scan (pakcreator) over the writer, with limits only the library's insides
# can lower.
add_executable(create_tests
  create_round_trip_test.cpp
  create_refusal_test.cpp
  create_pieces_test.cpp
  create_progress_test.cpp
  create_whole_files_test.cpp
  create_own_archive_test.cpp
  create_links_test.cpp
  create_output_test.cpp
  create_metadata_test.cpp
  create_races_test.cpp
  create_operands_test.cpp
  create_stored_test.cpp
  create_scan_threads_test.cpp
  signals_test.cpp
  api_writer_test.cpp)
target_link_libraries(create_tests PRIVATE pakfixture pakcreator GTest::gtest_main util)
# pak extract shares pakcreate's progress meter.
target_compile_definitions(create_tests PRIVATE PAKCREATE_PATH="$<TARGET_FILE:pakcreate>"
  PAK_PATH="$<TARGET_FILE:pakcli>")
add_dependencies(create_tests pakcreate pakextract pakcli)
gtest_discover_tests(create_tests DISCOVERY_TIMEOUT 60)
