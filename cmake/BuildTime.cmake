# What keeps a build of every configuration within CI's time on two cores.

# lld links the test programs, with their debug information, several times
# faster than the default linker.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld MURMELO_HAVE_LLD)
  if(MURMELO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The tests, benchmarks and fuzz targets carry line tables only: enough for
# every stack trace and sanitizer report, and their Beast and GoogleTest code
# compiles a quarter faster than with full debug information, which the module
# and the programs keep in the plain builds. Empty for full debug information
# in a debugger.
set(MURMELO_TEST_DEBUG_FLAGS "-g1" CACHE STRING
    "Debug information flags of the tests, benchmarks and fuzz targets")
function(murmelo_test_debug_info)
  if(MURMELO_TEST_DEBUG_FLAGS AND NOT MSVC)
    add_compile_options("$<$<CONFIG:Debug,RelWithDebInfo>:${MURMELO_TEST_DEBUG_FLAGS}>")
  endif()
endfunction()
# A sanitizer build exists for its tests alone: the module and the programs
# there need no more than the tests do.
if(MURMELO_SANITIZE)
  murmelo_test_debug_info()
endif()
