# The tests of pakcreate: round trips through the real programs, and the
# refusals, some run in-process through the pakcreator library.
add_executable(create_tests
  create_round_trip_test.cpp
  create_refusal_test.cpp
  create_pieces_test.cpp
  create_progress_test.cpp
  create_whole_files_test.cpp
  create_own_archive_test.cpp
  create_links_test.cpp
  create_output_test.cpp)
target_link_libraries(create_tests PRIVATE pakfixture pakcreator GTest::gtest_main util)
# pak extract shares pakcreate's progress meter.
target_compile_definitions(create_tests PRIVATE PAKCREATE_PATH="$<TARGET_FILE:pakcreate>"
  PAK_PATH="$<TARGET_FILE:pakcli>")
add_dependencies(create_tests pakcreate pakextract pakcli)
gtest_discover_tests(create_tests DISCOVERY_TIMEOUT 60)
