# SPDX-License-Identifier: MIT
# The package build's settings, read by `make package` as an initial cache
# (cmake -C): installed below /usr (the library in the Debian multiarch
# folder), Release, no tests or benchmarks, and the hardening that lintian
# checks for: fortified calls, stack protection, read-only relocations bound
# at start.
set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "")
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
set(PAK_TESTS OFF CACHE BOOL "")
set(PAK_BENCH OFF CACHE BOOL "")
set(PAK_PACKAGE ON CACHE BOOL "")
set(CMAKE_POSITION_INDEPENDENT_CODE ON CACHE BOOL "")
set(CMAKE_C_FLAGS "-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security" CACHE STRING "")
set(CMAKE_CXX_FLAGS "-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro,-z,now" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS "-Wl,-z,relro,-z,now" CACHE STRING "")
