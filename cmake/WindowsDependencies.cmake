# The Windows build's dependencies, built by scripts/windows/setup.sh from
# Debian's sources into MURMELO_WINDOWS_DEPS (found through the toolchain's
# root path). The targets carry the same names as on Linux, so the rest of
# the build does not care which system it builds for.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(NOT EXISTS "${MURMELO_WINDOWS_DEPS}/recipe")
  message(FATAL_ERROR "The Windows dependencies are missing in ${MURMELO_WINDOWS_DEPS}: "
                      "run scripts/setup.sh --windows first")
endif()

# Found through the dependencies' pkg-config files (PKG_CONFIG_LIBDIR, set by
# the toolchain file); src/audio looks up rnnoise the same way.
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

# Debian's own headers of the header-only libraries, through a folder that
# holds links to them alone.
set(_system_headers "${MURMELO_WINDOWS_DEPS}/include/system")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_system_headers})
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE ${_system_headers})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)

add_library(dep_imgui INTERFACE)
target_include_directories(dep_imgui SYSTEM INTERFACE "${MURMELO_WINDOWS_DEPS}/include/imgui")
target_link_libraries(dep_imgui INTERFACE "${MURMELO_WINDOWS_DEPS}/lib/libimgui.a" imm32)
set(IMGUI_INCLUDE_DIR "${MURMELO_WINDOWS_DEPS}/include/imgui")

add_library(dep_miniaudio INTERFACE)
target_include_directories(dep_miniaudio SYSTEM INTERFACE ${_system_headers})
target_link_libraries(dep_miniaudio INTERFACE Threads::Threads ole32)
