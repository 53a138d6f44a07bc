# SPDX-License-Identifier: MIT
# The Debian packages, built by `make package` with CPack's DEB generator in
# a build folder of its own configured from packaging/package-cache.cmake
# (prefix /usr, Release, hardening flags, PAK_PACKAGE on):
#
#   pakextract   the programs pakextract, pakcreate and pak, their man pages
#   libpak1      the shared library libpak.so.1
#   libpak-dev   the headers, the static library, libpak.so, the CMake
#                package and pak.pc
#   python3-pak  the Python module, where the build installs one
#
# Each package's files come from the install rules below, one component for
# each package. They name the files that the build's own install rules name,
# with EXCLUDE_FROM_ALL, so that a plain `cmake --install` installs what it
# installs without them, once; tests/package_test.sh checks that the packages
# together hold every file of a plain install. Each package also gets
# usr/share/doc/PACKAGE/copyright (DEP-5), changelog.Debian.gz and, where
# lintian is told of a choice made here, usr/share/lintian/overrides/PACKAGE.
option(PAK_PACKAGE "Add the Debian packages' install rules and CPack (make package)" OFF)
if(NOT PAK_PACKAGE OR WIN32)
  return()
endif()

set(PAK_DEB_MAINTAINER "the pakextract authors <pakextract@localhost>")
set(PAK_DEB_RELEASE 1)
set(PAK_DEB_VERSION ${PROJECT_VERSION}-${PAK_DEB_RELEASE})
set(PAK_DEB_OUT ${PROJECT_BINARY_DIR}/debian-files)
set(PAK_DEB_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc)

find_program(PAK_GZIP gzip REQUIRED)

# --- What every package carries: copyright, changelog.Debian.gz ---------------

# The copyright file in the machine-readable format: the holder from
# LICENSE's copyright line, the licence's text from what follows it, each
# line indented by one space and a blank line written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _pak_licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _pak_match "${_pak_licence}")
set(_pak_copyright "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" _pak_licence "${_pak_licence}")
string(STRIP "${_pak_licence}" _pak_licence)
string(REPLACE "\n\n" "\n.\n" _pak_licence "${_pak_licence}")
string(REPLACE "\n" "\n " _pak_licence "${_pak_licence}")
set(_pak_licence " ${_pak_licence}\n")
file(WRITE ${PAK_DEB_OUT}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: pakextract
Upstream-Contact: ${PAK_DEB_MAINTAINER}

Files: *
Copyright: ${_pak_copyright}
License: MIT
${_pak_licence}")

# The changelog: one entry for the version, dated from SOURCE_DATE_EPOCH
# where it is set, else from the sources' last commit, else from the
# configure, so that the same sources give the same packages.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _pak_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_pak_epoch MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${_pak_epoch})
    endif()
  endif()
endif()
string(TIMESTAMP _pak_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PAK_DEB_OUT}/changelog.Debian
"pakextract (${PAK_DEB_VERSION}) unstable; urgency=medium

  * Version ${PROJECT_VERSION}, built from its sources by make package.

 -- ${PAK_DEB_MAINTAINER}  ${_pak_date}
")

# gzip -9n: the best compression, no name or time in the header, so that the
# same sources give the same bytes.
set(_pak_gzipped ${PAK_DEB_OUT}/changelog.Debian.gz)
add_custom_command(OUTPUT ${PAK_DEB_OUT}/changelog.Debian.gz
  COMMAND ${PAK_GZIP} -9n -c ${PAK_DEB_OUT}/changelog.Debian > ${PAK_DEB_OUT}/changelog.Debian.gz
  DEPENDS ${PAK_DEB_OUT}/changelog.Debian VERBATIM)
set(PAK_DEB_MAN_PAGES pakextract pakcreate pak)
foreach(_page IN LISTS PAK_DEB_MAN_PAGES)
  add_custom_command(OUTPUT ${PAK_DEB_OUT}/${_page}.1.gz
    COMMAND ${PAK_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/doc/${_page}.1 > ${PAK_DEB_OUT}/${_page}.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/${_page}.1 VERBATIM)
  list(APPEND _pak_gzipped ${PAK_DEB_OUT}/${_page}.1.gz)
endforeach()
add_custom_command(OUTPUT ${PAK_DEB_OUT}/README.md.gz
  COMMAND ${PAK_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/README.md > ${PAK_DEB_OUT}/README.md.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md VERBATIM)
list(APPEND _pak_gzipped ${PAK_DEB_OUT}/README.md.gz)
add_custom_target(pak_package_files ALL DEPENDS ${_pak_gzipped})

# pak_package_docs(COMPONENT PACKAGE): the copyright and the
# changelog in usr/share/doc/PACKAGE, and packaging/lintian/PACKAGE, where
# there is one, as the package's lintian overrides.
function(pak_package_docs component package)
  install(FILES ${PAK_DEB_OUT}/copyright ${PAK_DEB_OUT}/changelog.Debian.gz
    DESTINATION ${PAK_DEB_DOCDIR}/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/lintian/${package})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endfunction()

# --- pakextract: the programs ------------------------------------------------
set(_pak_programs pakextract)
foreach(_target pakcreate pakcli)
  if(TARGET ${_target})
    list(APPEND _pak_programs ${_target})
  endif()
endforeach()
install(TARGETS ${_pak_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT tools EXCLUDE_FROM_ALL)
foreach(_page IN LISTS PAK_DEB_MAN_PAGES)
  install(FILES ${PAK_DEB_OUT}/${_page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PAK_DEB_OUT}/README.md.gz DESTINATION ${PAK_DEB_DOCDIR}/pakextract
  COMPONENT tools EXCLUDE_FROM_ALL)
pak_package_docs(tools pakextract)

# --- libpak1: the shared library, named after its SONAME ----------------------
set(PAK_DEB_LIBRARY libpak${PROJECT_VERSION_MAJOR})
install(TARGETS pak_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP
  COMPONENT runtime EXCLUDE_FROM_ALL)
pak_package_docs(runtime ${PAK_DEB_LIBRARY})

# --- libpak-dev: what programs build against ---------------------------------
install(TARGETS pak_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY
  COMPONENT development EXCLUDE_FROM_ALL)
install(TARGETS pak ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT development EXCLUDE_FROM_ALL)
install(DIRECTORY src/pak/include/pak DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development EXCLUDE_FROM_ALL)
install(EXPORT pakTargets NAMESPACE pak:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pak
  COMPONENT development EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/pakConfig.cmake ${PROJECT_BINARY_DIR}/pakConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pak COMPONENT development EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/pak.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development EXCLUDE_FROM_ALL)
pak_package_docs(development libpak-dev)

# What the static library and pakConfig.cmake's find_dependency() calls need
# are the development packages of zlib and, where the library links it,
# libdeflate: dpkg-shlibdeps sees only shared objects, so they are found here,
# as the packages that hold the headers this build compiled with.
set(PAK_DEB_DEV_DEPENDS "${PAK_DEB_LIBRARY} (= ${PAK_DEB_VERSION})")
set(_pak_dev_headers ${ZLIB_INCLUDE_DIRS}/zlib.h)
if(PAK_LIBDEFLATE)
  if(TARGET PkgConfig::LIBDEFLATE)
    list(APPEND _pak_dev_headers ${LIBDEFLATE_INCLUDEDIR}/libdeflate.h)
  else()
    list(APPEND _pak_dev_headers ${LIBDEFLATE_INCLUDE_DIR}/libdeflate.h)
  endif()
endif()
find_program(PAK_DPKG_QUERY dpkg-query)
foreach(_header IN LISTS _pak_dev_headers)
  get_filename_component(_header ${_header} REALPATH)
  set(_owner "")
  if(PAK_DPKG_QUERY)
    execute_process(COMMAND ${PAK_DPKG_QUERY} -S ${_header}
      OUTPUT_VARIABLE _owner ERROR_QUIET RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      set(_owner "")
    endif()
  endif()
  string(REGEX REPLACE "^([^:, ]+).*" "\\1" _owner "${_owner}")
  if(_owner)
    string(APPEND PAK_DEB_DEV_DEPENDS ", ${_owner}")
  else()
    message(WARNING "libpak-dev: no Debian package holds ${_header}; it is left out of Depends")
  endif()
endforeach()

# --- python3-pak: the Python module ------------------------------------------
# Its files are those that python/CMakeLists.txt installs: the sources it
# names in PAK_PY_SOURCES and the _libpath.py it writes for an install, which
# names the library relative to the module. Without the module (no
# python folder in the build, or a build without the shared library) there is no
# such package.
set(PAK_DEB_COMPONENTS tools runtime development)
get_property(_pak_subdirectories DIRECTORY PROPERTY SUBDIRECTORIES)
if(${PROJECT_SOURCE_DIR}/python IN_LIST _pak_subdirectories)
  get_directory_property(_pak_py_sources DIRECTORY python DEFINITION PAK_PY_SOURCES)
  get_directory_property(_pak_py_binary DIRECTORY python DEFINITION CMAKE_CURRENT_BINARY_DIR)
endif()
if(_pak_py_sources AND PAK_PY_INSTALL_DIR)
  foreach(_source IN LISTS _pak_py_sources)
    install(FILES python/pak/${_source} DESTINATION ${PAK_PY_INSTALL_DIR}
      COMPONENT python EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${_pak_py_binary}/install/_libpath.py DESTINATION ${PAK_PY_INSTALL_DIR}
    COMPONENT python EXCLUDE_FROM_ALL)
  pak_package_docs(python python3-pak)
  list(APPEND PAK_DEB_COMPONENTS python)
endif()

# --- CPack ------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pakextract)
set(CPACK_PACKAGE_VENDOR "the pakextract authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PAK_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${PAK_DEB_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PAK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PAK_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file for each package that holds a shared library (libpak1 alone):
# a program built against libpak.so.1 depends on libpak1 of this version or
# later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pakextract)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "extract, list, test and create PAK archives
PAK archives are single-file directory trees that games and applications
ship their data in. pakextract recreates an archive's tree below the
working directory and never writes outside it; pakcreate packs a directory
tree into an archive; pak lists, tests, prints, extracts and mounts
archives (pak mount, through FUSE).")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PAK_DEB_LIBRARY})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The ldconfig trigger, which lintian asks of a shared library package.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/libpak1/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "library to read, extract and write PAK archives
PAK archives are single-file directory trees that games and applications
ship their data in. This library opens, lists, tests, reads and extracts
them, and writes them, through a C API.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpak-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${PAK_DEB_DEV_DEPENDS})
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "library to read, extract and write PAK archives - development files
PAK archives are single-file directory trees that games and applications
ship their data in. This library opens, lists, tests, reads and extracts
them, and writes them, through a C API.
.
This package holds the headers (pak/pak.h, pak/format.h), the static
library, a CMake package (find_package(pak)) and a pkg-config file.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-pak)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# It loads libpak.so.1 with ctypes, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${PAK_DEB_LIBRARY} (= ${PAK_DEB_VERSION})")
# The sources are byte-compiled once installed (py3compile) and the bytecode
# removed with them (py3clean), as Debian's Python packages do: the package
# ships no .pyc.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/python3-pak/postinst;${PROJECT_SOURCE_DIR}/packaging/python3-pak/prerm")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module to read and extract PAK archives
PAK archives are single-file directory trees that games and applications
ship their data in. This module reads them from Python 3 through the
library's C API.")

include(CPack)
