# Toolchain of the release wheel: modules that load under any glibc from 2.28 on and need no C++ runtime of the
# host. Zig's Clang targets that glibc and links libc++ and libc++abi into each module; the version script keeps
# their symbols local (zm_export_only_init). Every source CMake compiles, the project's or a library's, goes
# through these compilers. `python` on PATH (or ZM_ZIG_PYTHON) must have the ziglang package.
# The target is ZM_ZIG_TARGET's (ARCH-linux-gnu.2.28, x86_64 by default; dev/wheel sets it); for an ARCH other than
# this machine's, CMake is told it cross-compiles for Linux on ARCH.
set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
if(DEFINED ENV{ZM_ZIG_TARGET})
  string(REGEX MATCH "^[^-]+" zm_target_arch "$ENV{ZM_ZIG_TARGET}")
else()
  set(zm_target_arch x86_64)
endif()
if(NOT zm_target_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR "${zm_target_arch}")
endif()
