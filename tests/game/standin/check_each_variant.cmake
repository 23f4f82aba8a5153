# gamelib_check on a stand-in executable for every signature and layout check
# that the complete one reports: with it left out (--break), and with the value
# its first step compares changed (--differ, where the check has one), the
# tool fails exactly that one. -D MAKE=... CHECK=... FOLDER=...
function(run_check image out_var status_var)
  execute_process(COMMAND ${CHECK} ${image} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE errors)
  set(${out_var} "${out}${errors}" PARENT_SCOPE)
  set(${status_var} ${status} PARENT_SCOPE)
endfunction()

set(complete ${FOLDER}/standin_complete.exe)
execute_process(COMMAND ${MAKE} ${complete} RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
run_check(${complete} out status)
if(NOT made EQUAL 0 OR NOT status EQUAL 0)
  message(FATAL_ERROR "the complete executable does not resolve:\n${out}")
endif()
# One line per check: "NAME (area): ..." or "layout check "LABEL" (area): ...".
string(REGEX MATCHALL "\n[^\n]+ \\([a-z ]+\\): " lines "\n${out}")
set(names "")
set(reported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n(.*) \\([a-z ]+\\): $" "\\1" shown "${line}")
  string(REGEX REPLACE "^layout check \"(.*)\"$" "\\1" name "${shown}")
  list(APPEND names "${name}")
  list(APPEND reported "${shown}")
endforeach()
list(LENGTH names count)
if(count LESS 20)
  message(FATAL_ERROR "too few checks read from the report:\n${out}")
endif()

set(image ${FOLDER}/standin_variant.exe)
set(failures "")
set(tried 0)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET names ${i} name)
  list(GET reported ${i} shown)
  foreach(mode --break --differ)
    execute_process(COMMAND ${MAKE} ${image} ${mode} "${name}" RESULT_VARIABLE made
                    OUTPUT_QUIET ERROR_VARIABLE made_errors)
    if(NOT made EQUAL 0)
      # The maker refuses a change it cannot make: a check without a value to
      # change, or one whose code lies inside a signature that is kept (the
      # child_by_code offsets), which therefore still resolves.
      if(mode STREQUAL "--break" AND NOT made_errors MATCHES "resolves although it is broken")
        list(APPEND failures "${mode} ${name}: the maker refused: ${made_errors}")
      endif()
      continue()
    endif()
    math(EXPR tried "${tried} + 1")
    run_check(${image} out status)
    if(NOT status EQUAL 1 OR NOT out MATCHES "; failed: ([^\n]*)\n" OR
       NOT CMAKE_MATCH_1 STREQUAL "${shown}")
      list(APPEND failures "${mode} ${name}: exit ${status}, ${out}")
    endif()
  endforeach()
endforeach()
file(REMOVE ${image} ${complete})
message("${tried} variants of ${count} checks")
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
