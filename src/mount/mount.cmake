# SPDX-License-Identifier: MIT
# pak mount, built into the pak program when libfuse 3 is there: the FUSE
# operations (mount.cpp) over the tree of inodes (mount_tree.cpp), which is
# built from the library's plan through <pak/pak.h> alone. The tree is a
# library of its own, without FUSE, so that the tests can build and walk it
# anywhere. Included by src/pak-cli/CMakeLists.txt once the program's
# target, ${PAK_CLI_TARGET}, exists.
add_library(pakmounttree STATIC ${CMAKE_CURRENT_LIST_DIR}/mount_tree.cpp)
target_include_directories(pakmounttree PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pakmounttree PUBLIC pak_platform)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
endif()
if(FUSE3_FOUND)
  target_sources(${PAK_CLI_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mount.cpp)
  target_link_libraries(${PAK_CLI_TARGET} PRIVATE pakmounttree PkgConfig::FUSE3)
  target_compile_definitions(${PAK_CLI_TARGET} PRIVATE PAK_WITH_MOUNT)
  set(PAK_WITH_MOUNT ON CACHE INTERNAL "pak has mount support")
else()
  message(WARNING "libfuse3 not found (install libfuse3-dev and pkg-config): "
                  "pak is built without `pak mount`")
  set(PAK_WITH_MOUNT OFF CACHE INTERNAL "pak has mount support")
endif()
