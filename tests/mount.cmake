# The tests of pak mount, where the pak program was built with it. The data
# layer is tested in-process; the mount itself through the real program.
if(TARGET pakcli AND PAK_WITH_MOUNT)
  add_executable(mount_tests
    mount_test.cpp
    mount_data_test.cpp
    ${PROJECT_SOURCE_DIR}/src/pak-cli/mount_data.cpp)
  target_include_directories(mount_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/pak-cli)
  target_link_libraries(mount_tests PRIVATE pakfixture GTest::gtest_main Threads::Threads)
  target_compile_definitions(mount_tests PRIVATE PAK_PATH="$<TARGET_FILE:pakcli>")
  add_dependencies(mount_tests pakcli pakextract)
  gtest_discover_tests(mount_tests DISCOVERY_TIMEOUT 60)
endif()
