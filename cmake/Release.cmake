# Murmelo.dll as it is published (MURMELO_RELEASE, the windows-release
# preset): optimised as the tested build is, with no path of the machine that
# built it, its debug information in Murmelo.pdb beside it, and the same bytes
# from the same commit wherever it is built (scripts/release.sh checks that).
option(MURMELO_RELEASE "Build Murmelo.dll as it is published" OFF)

# Every Windows build writes the module's link map, and its tests check that
# each library the map names has its entry in the release's notices.
function(murmelo_module_link_map target)
  set(map $<TARGET_FILE_DIR:${target}>/Murmelo.map)
  if(MURMELO_RELEASE)
    target_link_options(${target} PRIVATE "LINKER:-Xlink=-map:${map}")
  else()
    target_link_options(${target} PRIVATE "LINKER:-Map=${map}")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${map})
  if(MURMELO_TESTS)
    add_test(NAME release_notices
      COMMAND ${MURMELO_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/release/notices.py module ${map}
              --deps ${MURMELO_WINDOWS_DEPS})
  endif()
endfunction()

# Debian's own interpreter, where another python3 may come first on PATH.
find_program(MURMELO_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)
if(NOT MURMELO_RELEASE)
  return()
endif()
if(NOT WIN32 OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "MURMELO_RELEASE builds Murmelo.dll with clang's mingw target "
                      "(cmake/WindowsClangToolchain.cmake, the windows-release preset)")
endif()

# The source folder becomes /murmelo (the build folder /murmelo/build) in the
# file names the code keeps and in the debug information: a maintainer points
# the debugger's source path there, or links /murmelo to a checkout for Wine's.
# Absolute, so that neither clang nor lld puts the folder of the build in front.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=/murmelo
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=/murmelo/build
                    -ffile-prefix-map=${MURMELO_WINDOWS_DEPS}=/windows-deps -gcodeview)

find_program(MURMELO_LLVM_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)

# The module's link: a PDB named without a folder, no time stamp; then the
# DWARF that Debian's static runtime libraries bring is stripped (the PDB
# holds the module's own debug information) and the file and its PDB get an
# identity made from the module's bytes, where lld hashes the PDB, which
# names the build's folders.
function(murmelo_release_module target)
  set(dir $<TARGET_FILE_DIR:${target}>)
  target_link_options(${target} PRIVATE
    "LINKER:--pdb=${dir}/Murmelo.pdb" "LINKER:-Xlink=-pdbaltpath:Murmelo.pdb"
    "LINKER:--no-insert-timestamp")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${MURMELO_LLVM_OBJCOPY} --strip-debug $<TARGET_FILE:${target}>
    COMMAND ${MURMELO_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/release/pe_identity.py
            $<TARGET_FILE:${target}> ${dir}/Murmelo.pdb
    COMMENT "Stripping Murmelo.dll and giving it and its PDB their identity"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${dir}/Murmelo.pdb)
endfunction()
