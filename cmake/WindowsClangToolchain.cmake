# The released Murmelo.dll: the same cross build as WindowsToolchain.cmake,
# compiled by clang's mingw target and linked by lld, which write CodeView
# debug information into a PDB that Windows' debuggers and Wine's read. The
# runtime, libstdc++ and the dependencies stay those of Debian's mingw-w64 GCC.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsToolchain.cmake)

find_program(MURMELO_CLANG NAMES clang-14 REQUIRED)
find_program(MURMELO_CLANGXX NAMES clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${MURMELO_CLANG})
set(CMAKE_CXX_COMPILER ${MURMELO_CLANGXX})
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)

# Clang does not find Debian's mingw GCC (its folder is named 12-posix), so
# the headers and libraries are named here: GCC's libstdc++ of the POSIX
# thread model, mingw-w64's C headers after clang's own, and nothing of the
# Linux system's /usr/include.
set(MURMELO_MINGW_GCC_DIR /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(_cxx ${MURMELO_MINGW_GCC_DIR}/include/c++)
# GCC's mingw target emulates thread-local storage, and libstdc++ was built
# so (std::call_once's state is such a variable): clang emulates it the same.
set(CMAKE_C_FLAGS_INIT "-femulated-tls -nostdlibinc -idirafter /usr/x86_64-w64-mingw32/include")
set(CMAKE_CXX_FLAGS_INIT
    "-femulated-tls -nostdlibinc -isystem ${_cxx} -isystem ${_cxx}/x86_64-w64-mingw32 \
-isystem ${_cxx}/backward -idirafter /usr/x86_64-w64-mingw32/include")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
      "-static -fuse-ld=lld -L${MURMELO_MINGW_GCC_DIR} -Wno-unused-command-line-argument")
endforeach()
# GCC's driver of the POSIX thread model adds winpthreads, which libstdc++'s
# threads need; lld resolves it wherever it stands among the libraries.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lpthread")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-lpthread")
