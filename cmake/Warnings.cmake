# Warnings for the project's own targets (not for the libraries it uses).
add_library(murmelo_warnings INTERFACE)
if(MSVC)
  target_compile_options(murmelo_warnings INTERFACE /W4)
else()
  target_compile_options(murmelo_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
endif()
