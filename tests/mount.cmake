# SPDX-License-Identifier: MIT
# The tests of pak mount. The tree it shows is built and walked without FUSE
# (mount_tree_test.cpp) wherever src/mount is built; where the pak program
# has mount support, the program is tested through real mounts
# (mount_test.cpp). The library's random access under it is tested in
# pak_tests (random_access_test.cpp).
if(TARGET pakmounttree)
  add_executable(mount_tree_tests mount_tree_test.cpp)
  target_link_libraries(mount_tree_tests PRIVATE pakmounttree pakfixture GTest::gtest_main Threads::Threads)
  gtest_discover_tests(mount_tree_tests DISCOVERY_TIMEOUT 60)
endif()
if(TARGET pakcli AND PAK_WITH_MOUNT)
  add_executable(mount_tests mount_test.cpp)
  target_link_libraries(mount_tests PRIVATE pakfixture GTest::gtest_main Threads::Threads)
  target_compile_definitions(mount_tests PRIVATE PAK_PATH="$<TARGET_FILE:pakcli>")
  add_dependencies(mount_tests pakcli pakextract)
  gtest_discover_tests(mount_tests DISCOVERY_TIMEOUT 60)
endif()
