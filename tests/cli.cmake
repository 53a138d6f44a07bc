# The tests of pak: every subcommand against what pakextract does with the
# same archive, and an installed copy of the library used through
# find_package(pak).
#
# Run as a script (cmake -P cli.cmake) it is that install test: it installs
# the build tree into a fresh prefix and builds and runs a tiny consumer that
# lists, reads and extracts an archive packed by this build's pakcreate.
if(CMAKE_SCRIPT_MODE_FILE)
  set(prefix ${WORK}/prefix)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/consumer)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
  endif()
  foreach(f include/pak/archive.h include/pak/pak.h bin/pak)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "${f} is not installed")
    endif()
  endforeach()
  file(GLOB man ${prefix}/share/man/man1/pak.1 ${prefix}/man/man1/pak.1)
  if(NOT man)
    message(FATAL_ERROR "pak.1 is not installed")
  endif()
  file(WRITE ${WORK}/consumer/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.16)\n"
    "project(consumer CXX)\n"
    "set(CMAKE_CXX_STANDARD 17)\n"
    "find_package(pak 1 REQUIRED)\n"
    "add_executable(consumer main.cpp)\n"
    "target_link_libraries(consumer PRIVATE pak::pak)\n")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/installed_package_consumer.cpp
    ${WORK}/consumer/main.cpp COPYONLY)
  # A tiny tree, packed by this build's pakcreate, for the consumer to read.
  file(WRITE ${WORK}/tree/hello.txt "hello, pak\n")
  file(WRITE ${WORK}/tree/sub/inner.bin "inner bytes")
  execute_process(COMMAND ${BUILD_DIR}/pakcreate -q ${WORK}/tiny.pak ${WORK}/tree
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pakcreate cannot pack the consumer's tree")
  endif()
  file(MAKE_DIRECTORY ${WORK}/out)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/consumer -B ${WORK}/consumer/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINK_FLAGS}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the consumer does not configure")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer/build RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the consumer does not build")
  endif()
  execute_process(COMMAND ${WORK}/consumer/build/consumer ${WORK}/tiny.pak ${WORK}/out
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the consumer does not run")
  endif()
  file(REMOVE_RECURSE ${WORK})
  return()
endif()

add_executable(cli_tests cli_test.cpp cli_pipe_test.cpp cli_habits_test.cpp links_beneath_test.cpp
  deep_tree_test.cpp deep_levels_test.cpp interrupt_test.cpp windows_names_test.cpp)
target_link_libraries(cli_tests PRIVATE pakfixture paktool GTest::gtest_main util)
target_compile_definitions(cli_tests PRIVATE PAK_PATH="$<TARGET_FILE:pakcli>")
add_dependencies(cli_tests pakcli pakextract)
gtest_discover_tests(cli_tests DISCOVERY_TIMEOUT 60)

# The consumer links the library as this tree built it, sanitizers included.
set(consumer_cxx_flags ${CMAKE_CXX_FLAGS})
set(consumer_link_flags ${CMAKE_EXE_LINKER_FLAGS})
if(PAK_SANITIZE)
  string(APPEND consumer_cxx_flags " -fsanitize=address,undefined")
  string(APPEND consumer_link_flags " -fsanitize=address,undefined")
endif()
add_test(NAME cli_installed_package
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
    "-DCONSUMER_CXX_FLAGS=${consumer_cxx_flags}" "-DCONSUMER_LINK_FLAGS=${consumer_link_flags}"
    -DWORK=${CMAKE_CURRENT_BINARY_DIR}/cli_install -P ${CMAKE_CURRENT_LIST_FILE})
