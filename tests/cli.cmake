# SPDX-License-Identifier: MIT
# The tests of pak: every subcommand against what pakextract does with the
# same archive, and an installed copy of the library used through
# find_package(pak) and pkg-config.
#
# Run as a script (cmake -P cli.cmake) it is that install test: it installs
# the build tree into a fresh prefix, builds the C API's examples
# (examples/api) against the installed package with the C compiler alone, and
# runs them on an archive packed by this build's pakcreate: pak-list lists
# the paths pak list lists, pak-print writes the bytes pak cat writes,
# pak-extract leaves the tree pakextract leaves, and pak-create makes the
# archive pakcreate makes, byte for byte.
if(CMAKE_SCRIPT_MODE_FILE)
  set(prefix ${WORK}/prefix)
  set(libdir ${prefix}/${LIBDIR})
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/consumer)
  function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${what} (status ${result}): ${ARGN}")
    endif()
  endfunction()
  # Runs a program built against the installed library, which it finds in the
  # prefix alone.
  set(from_prefix ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir})

  run("cmake --install fails" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  foreach(f include/pak/pak.h include/pak/format.h bin/pak ${LIBDIR}/libpak.a
      ${LIBDIR}/libpak.so ${LIBDIR}/pkgconfig/pak.pc ${LIBDIR}/cmake/pak/pakConfig.cmake)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "${f} is not installed")
    endif()
  endforeach()
  file(GLOB man ${prefix}/share/man/man1/pak.1 ${prefix}/man/man1/pak.1)
  if(NOT man)
    message(FATAL_ERROR "pak.1 is not installed")
  endif()
  # The shared library's names: libpak.so -> libpak.so.MAJOR -> the file.
  file(READ_SYMLINK ${libdir}/libpak.so link)
  file(READ_SYMLINK ${libdir}/${link} file)
  if(NOT link STREQUAL "libpak.so.${MAJOR}" OR NOT file STREQUAL "libpak.so.${VERSION}"
      OR NOT EXISTS ${libdir}/${file})
    message(FATAL_ERROR "libpak.so leads to ${link}, then ${file}")
  endif()
  if(READELF)
    execute_process(COMMAND ${READELF} -d ${libdir}/${file} OUTPUT_VARIABLE dynamic)
    if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libpak\\.so\\.${MAJOR}\\]")
      message(FATAL_ERROR "libpak's SONAME is not libpak.so.${MAJOR}:\n${dynamic}")
    endif()
  endif()
  # It exports the C API's calls and nothing else.
  if(NM)
    execute_process(COMMAND ${NM} -D --defined-only ${libdir}/${file} OUTPUT_VARIABLE symbols)
    string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
    set(exported 0)
    foreach(line ${symbols})
      string(REGEX REPLACE ".* " "" name "${line}")
      if(name MATCHES "^pak_")
        math(EXPR exported "${exported} + 1")
      elseif(NOT line MATCHES " A ")
        message(FATAL_ERROR "libpak.so exports ${name}, which is not a call of the C API")
      endif()
    endforeach()
    if(exported LESS 20)
      message(FATAL_ERROR "libpak.so exports only ${exported} calls of the C API")
    endif()
  endif()

  # A tree for the examples: files at the top and below, an empty directory,
  # a name with a space, and a file large enough to be compressed in pieces.
  file(WRITE ${WORK}/tree/hello.txt "hello, pak\n")
  file(WRITE ${WORK}/tree/sub/inner.bin "inner bytes")
  file(WRITE "${WORK}/tree/sub/deeper/with space.txt" "a name with a space\n")
  file(WRITE ${WORK}/tree/empty.txt "")
  file(MAKE_DIRECTORY ${WORK}/tree/nothing/inside)
  set(line "")
  foreach(i RANGE 99)
    string(APPEND line "${i} pak ")
  endforeach()
  string(REPEAT "${line}\n" 9000 big)
  file(WRITE ${WORK}/tree/sub/large.txt "${big}")
  run("pakcreate cannot pack the tree" ${PAKCREATE} -q -6 -j 4 ${WORK}/tree.pak ${WORK}/tree)

  # The examples built by CMake through find_package(pak), C alone.
  file(WRITE ${WORK}/consumer/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.16)\n"
    "project(consumer C)\n"
    "find_package(pak 1 REQUIRED)\n"
    "foreach(example pak-list pak-print pak-extract pak-create)\n"
    "  add_executable(\${example} ${EXAMPLES}/\${example}.c)\n"
    "  set_target_properties(\${example} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)\n"
    "  target_compile_options(\${example} PRIVATE -Wall -Wextra -pedantic -Werror)\n"
    "  target_link_libraries(\${example} PRIVATE pak::pak)\n"
    "endforeach()\n"
    "add_executable(pak-list-static ${EXAMPLES}/pak-list.c)\n"
    "target_link_libraries(pak-list-static PRIVATE pak::pak_static)\n")
  run("the examples do not configure" ${CMAKE_COMMAND} -S ${WORK}/consumer
    -B ${WORK}/consumer/build -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${CONSUMER_C_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINK_FLAGS}")
  run("the examples do not build" ${CMAKE_COMMAND} --build ${WORK}/consumer/build)
  set(bin ${WORK}/consumer/build)
  # pak-list once more, built by hand through pkg-config.
  if(PKG_CONFIG)
    run("pak-list does not build through pkg-config" ${CMAKE_COMMAND} -E env
      PKG_CONFIG_PATH=${libdir}/pkgconfig sh -c
      "${C_COMPILER} -std=c99 -Wall -Werror ${CONSUMER_C_FLAGS} ${CONSUMER_LINK_FLAGS} -o '${WORK}/pak-list-pc' '${EXAMPLES}/pak-list.c' $(${PKG_CONFIG} --cflags --libs pak)")
  endif()

  # pak-list: the paths pak list lists, and each file's size on disk.
  execute_process(COMMAND ${from_prefix} ${bin}/pak-list ${WORK}/tree.pak
    RESULT_VARIABLE result OUTPUT_VARIABLE listed)
  execute_process(COMMAND ${PAK} list ${WORK}/tree.pak OUTPUT_VARIABLE expected)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pak-list fails")
  endif()
  string(REGEX REPLACE "\n *[-0-9]+  " "\n" paths "\n${listed}")
  string(SUBSTRING "${paths}" 1 -1 paths)
  if(NOT paths STREQUAL expected OR expected STREQUAL "")
    message(FATAL_ERROR "pak-list lists\n${listed}\npak list lists\n${expected}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listed}")
  set(files "")
  foreach(line ${lines})
    string(REGEX MATCH "^ *([-0-9]+)  (.*)$" ignored "${line}")
    if(NOT CMAKE_MATCH_1 STREQUAL "-")
      list(APPEND files "${CMAKE_MATCH_2}")
      file(SIZE "${WORK}/tree/${CMAKE_MATCH_2}" size)
      if(NOT size EQUAL CMAKE_MATCH_1)
        message(FATAL_ERROR "pak-list gives ${CMAKE_MATCH_2} ${CMAKE_MATCH_1} bytes, not ${size}")
      endif()
    endif()
  endforeach()
  execute_process(COMMAND ${bin}/pak-list-static ${WORK}/tree.pak OUTPUT_VARIABLE listed_static)
  if(NOT listed_static STREQUAL listed)
    message(FATAL_ERROR "pak-list linked with the static library lists\n${listed_static}")
  endif()
  if(PKG_CONFIG)
    execute_process(COMMAND ${from_prefix} ${WORK}/pak-list-pc ${WORK}/tree.pak
      OUTPUT_VARIABLE listed_pc)
    if(NOT listed_pc STREQUAL listed)
      message(FATAL_ERROR "pak-list built through pkg-config lists\n${listed_pc}")
    endif()
  endif()

  # pak-print: the bytes pak cat writes, for every file.
  foreach(path ${files})
    run("pak-print fails on ${path}" ${from_prefix} ${bin}/pak-print ${WORK}/tree.pak ${path}
      OUTPUT_FILE ${WORK}/printed)
    run("pak cat fails on ${path}" ${PAK} cat ${WORK}/tree.pak ${path} OUTPUT_FILE ${WORK}/cat)
    run("pak-print's bytes of ${path} are not pak cat's"
      ${CMAKE_COMMAND} -E compare_files ${WORK}/printed ${WORK}/cat)
    run("pak-print's bytes of ${path} are not the file's"
      ${CMAKE_COMMAND} -E compare_files ${WORK}/printed "${WORK}/tree/${path}")
  endforeach()

  # pak-extract: the tree pakextract leaves.
  function(compare_trees a b what)
    file(GLOB_RECURSE in_a LIST_DIRECTORIES true RELATIVE ${a} ${a}/*)
    file(GLOB_RECURSE in_b LIST_DIRECTORIES true RELATIVE ${b} ${b}/*)
    list(SORT in_a)
    list(SORT in_b)
    if(NOT in_a STREQUAL in_b)
      message(FATAL_ERROR "${what}: ${in_a}\nnot ${in_b}")
    endif()
    foreach(path ${in_a})
      if(NOT IS_DIRECTORY "${a}/${path}")
        run("${what}: ${path} differs" ${CMAKE_COMMAND} -E compare_files "${a}/${path}" "${b}/${path}")
      endif()
    endforeach()
  endfunction()
  file(MAKE_DIRECTORY ${WORK}/by-pakextract)
  execute_process(COMMAND ${PAKEXTRACT} ${WORK}/tree.pak WORKING_DIRECTORY ${WORK}/by-pakextract
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  run("pak-extract fails" ${from_prefix} ${bin}/pak-extract ${WORK}/tree.pak ${WORK}/by-example)
  compare_trees(${WORK}/by-example ${WORK}/by-pakextract "pak-extract's tree")
  compare_trees(${WORK}/by-example ${WORK}/tree "pak-extract's tree against the one packed")

  # pak-create: pakcreate's archive of the same tree, at the same level, on
  # one thread and on several.
  foreach(threads 1 4)
    run("pak-create fails" ${from_prefix} ${bin}/pak-create -6 -j ${threads}
      ${WORK}/by-example-${threads}.pak ${WORK}/tree)
    run("pak-create's archive (${threads} threads) is not pakcreate's"
      ${CMAKE_COMMAND} -E compare_files ${WORK}/by-example-${threads}.pak ${WORK}/tree.pak)
  endforeach()
  file(REMOVE_RECURSE ${WORK})
  return()
endif()

add_executable(cli_tests cli_test.cpp cli_pipe_test.cpp cli_habits_test.cpp links_beneath_test.cpp
  deep_tree_test.cpp deep_levels_test.cpp interrupt_test.cpp windows_names_test.cpp
  cli_workflows_test.cpp cli_names_test.cpp cli_update_test.cpp
  ${PROJECT_SOURCE_DIR}/src/pak-cli/cli.cpp)
target_include_directories(cli_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/pak-cli)
target_link_libraries(cli_tests PRIVATE pakfixture paktool GTest::gtest_main util)
target_compile_definitions(cli_tests PRIVATE PAK_PATH="$<TARGET_FILE:pakcli>"
  PAKCREATE_PATH="$<TARGET_FILE:pakcreate>")
add_dependencies(cli_tests pakcli pakextract pakcreate)
gtest_discover_tests(cli_tests DISCOVERY_TIMEOUT 60)

# The examples link the library as this tree built it, sanitizers included.
set(consumer_c_flags ${CMAKE_C_FLAGS})
set(consumer_link_flags ${CMAKE_EXE_LINKER_FLAGS})
if(PAK_SANITIZE)
  string(APPEND consumer_c_flags " -fsanitize=address,undefined")
  string(APPEND consumer_link_flags " -fsanitize=address,undefined")
endif()
add_test(NAME cli_installed_package
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DVERSION=${PROJECT_VERSION} -DMAJOR=${PROJECT_VERSION_MAJOR}
    -DC_COMPILER=${CMAKE_C_COMPILER} -DPKG_CONFIG=${PKG_CONFIG_EXECUTABLE}
    -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF}
    "-DCONSUMER_C_FLAGS=${consumer_c_flags}" "-DCONSUMER_LINK_FLAGS=${consumer_link_flags}"
    -DEXAMPLES=${PROJECT_SOURCE_DIR}/examples/api -DPAK=$<TARGET_FILE:pakcli>
    -DPAKEXTRACT=$<TARGET_FILE:pakextract> -DPAKCREATE=$<TARGET_FILE:pakcreate>
    -DWORK=${CMAKE_CURRENT_BINARY_DIR}/cli_install -P ${CMAKE_CURRENT_LIST_FILE})

# The installed headers compile as C99 and as C++17, pedantically, and agree
# on the layout of what crosses the API.
add_executable(api_header_test api_header_test.c api_header_test.cpp)
set_target_properties(api_header_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(api_header_test PRIVATE -pedantic -Werror)
target_compile_definitions(api_header_test PRIVATE PROJECT_VERSION="${PROJECT_VERSION}")
target_link_libraries(api_header_test PRIVATE pak)
add_test(NAME api_header_test COMMAND api_header_test)
