# Run by ctest before the tests (the include file kalvento_test() writes):
# lists a GoogleTest program's cases and writes the ctest entries for them to
# CTEST_FILE, each run by LAUNCHER: one per test suite ("Suite.*", the
# suite's cases in one process), or one per case ("Suite.Case") for the
# suites EACH_CASE names ("*": all).
#
#   kalvento_discover_tests(EXECUTABLE path LAUNCHER program WORKING_DIR dir CTEST_FILE file EACH_CASE "Suite;…"|*
#                           TIMEOUT seconds [ENVIRONMENT list] [LOCK name])
# ctest reads this with its script policies: IN_LIST needs the new one.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)
function(kalvento_discover_tests)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "EXECUTABLE;LAUNCHER;WORKING_DIR;CTEST_FILE;EACH_CASE;TIMEOUT;ENVIRONMENT;LOCK" "")
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${ARG_WORKING_DIR}" TIMEOUT 30
                  OUTPUT_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARG_EXECUTABLE} --gtest_list_tests failed (${result}):\n${output}")
  endif()

  # "Suite." (with "  # TypeParam = …" for typed suites) on a line of its
  # own, then each case indented ("  Case" or "  Case/Param  # GetParam() = …").
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} "")
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  set(properties "WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==]")
  if(ARG_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${ARG_ENVIRONMENT}]==]")
  endif()
  if(ARG_LOCK)
    string(APPEND properties " RESOURCE_LOCK ${ARG_LOCK}")
  endif()

  set(script "")
  foreach(suite IN LISTS suites)
    list(LENGTH cases_${suite} count)
    if(count EQUAL 0)
      continue()
    endif()
    if(ARG_EACH_CASE STREQUAL "*" OR suite IN_LIST ARG_EACH_CASE)
      foreach(case IN LISTS cases_${suite})
        set(name "${suite}.${case}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${ARG_LAUNCHER}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n"
          "set_tests_properties([==[${name}]==] PROPERTIES ${properties} TIMEOUT ${ARG_TIMEOUT}"
          " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
        if(name MATCHES "(^|\\.|/)DISABLED_")
          string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
      endforeach()
    else()
      # The suite's cases one after the other in one process: as long as
      # each of them may take, and skipped only when none of them passed.
      set(name "${suite}.*")
      math(EXPR timeout "${ARG_TIMEOUT} + 30 * (${count} - 1)")
      string(APPEND script
        "add_test([==[${name}]==] [==[${ARG_LAUNCHER}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES ${properties} TIMEOUT ${timeout}"
        " SKIP_REGULAR_EXPRESSION [==[\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\][^\n]*\n(\\[  SKIPPED \\][^\n]*\n)*$]==])\n")
    endif()
  endforeach()
  file(WRITE "${ARG_CTEST_FILE}" "${script}")
endfunction()
cmake_policy(POP)
