# Every dependency comes from the system's packages (scripts/setup.sh).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

# Dear ImGui: a static, position-independent library with its backends.
find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
find_library(IMGUI_LIBRARY NAMES imgui REQUIRED)
add_library(dep_imgui INTERFACE)
target_include_directories(dep_imgui SYSTEM INTERFACE ${IMGUI_INCLUDE_DIR})
target_link_libraries(dep_imgui INTERFACE ${IMGUI_LIBRARY} stb)

# miniaudio is a single header; its implementation is one translation unit.
find_path(MINIAUDIO_INCLUDE_DIR miniaudio.h PATH_SUFFIXES miniaudio REQUIRED)
add_library(dep_miniaudio INTERFACE)
target_include_directories(dep_miniaudio SYSTEM INTERFACE ${MINIAUDIO_INCLUDE_DIR})
target_link_libraries(dep_miniaudio INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)

# Boost.Beast and Boost.Asio (header-only) with OpenSSL: the WebSocket
# transport and the reference relay server.
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)

# GLFW with OpenGL: the host stand-in's window.
find_package(glfw3 3.3 REQUIRED)
find_package(OpenGL REQUIRED)
