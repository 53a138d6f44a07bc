# The tests of pak mount, where the pak program was built with it, through
# the real program. The library's random access under it is tested in
# pak_tests (random_access_test.cpp).
if(TARGET pakcli AND PAK_WITH_MOUNT)
  add_executable(mount_tests mount_test.cpp)
  target_link_libraries(mount_tests PRIVATE pakfixture GTest::gtest_main Threads::Threads)
  target_compile_definitions(mount_tests PRIVATE PAK_PATH="$<TARGET_FILE:pakcli>")
  add_dependencies(mount_tests pakcli pakextract)
  gtest_discover_tests(mount_tests DISCOVERY_TIMEOUT 60)
endif()
