# SPDX-License-Identifier: MIT
# The sweeps of hostile archives: variants of one valid archive, each run as
# the real program in a fresh folder.
add_executable(hostile_tests hostile_archive_test.cpp)
target_link_libraries(hostile_tests PRIVATE pakfixture GTest::gtest_main)
add_dependencies(hostile_tests pakextract)
gtest_discover_tests(hostile_tests DISCOVERY_TIMEOUT 60)
