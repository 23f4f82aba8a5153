# Every dependency comes from the system's packages (scripts/setup.sh); the
# Windows build has a file of its own. Those that only some targets need are
# found beside those targets (murmelo_link_beast below, RNNoise in src/audio,
# GLFW in tools/host), so that a build without such a target does not need them.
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

# Boost.Beast and Boost.Asio (header-only) with OpenSSL, for a target that
# speaks WebSocket or TLS (the transport, the reference relay, their tests).
function(murmelo_link_beast target scope)
  find_package(Boost 1.74 REQUIRED)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(${target} ${scope} Boost::headers OpenSSL::SSL OpenSSL::Crypto)
endfunction()
