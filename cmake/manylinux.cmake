# Toolchain of the release wheel: modules that load under any glibc from 2.28 on and need no C++ runtime of the
# host. Zig's Clang targets that glibc and links libc++ and libc++abi into each module; the version script keeps
# their symbols local (zm_export_only_init). Every source CMake compiles, the project's or a library's, goes
# through these compilers. `python` on PATH (or ZM_ZIG_PYTHON) must have the ziglang package.
set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")
