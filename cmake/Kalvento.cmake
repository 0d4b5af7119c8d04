# kalvento_library(<name> SOURCES ... [DEPS ...])
# A static library whose headers are included from the repository root.
function(kalvento_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Test programs share a precompiled header per kind of program: GoogleTest,
# sd-bus-c++ and Qt were otherwise parsed again for every test source. A
# header is only used with the flags and macros it was made with (-fPIC and
# QT_NO_KEYWORDS come with Qt), hence one per kind:
#   widgets  programs reaching platform_appkit (Qt Widgets, no Qt keywords)
#   gui      programs reaching Qt without it (the drawing layer)
#   plain    the rest
function(_kalvento_test_header_kind out)
  set(queue ${ARGN})
  set(seen "")
  set(kind plain)
  while(queue)
    list(POP_FRONT queue dep)
    if(dep MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(dep "${CMAKE_MATCH_1}")
    endif()
    if(NOT TARGET "${dep}" OR dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${dep}")
    if(dep STREQUAL "platform_appkit")
      set(${out} widgets PARENT_SCOPE)
      return()
    elseif(dep MATCHES "^Qt6::")
      set(kind gui)
    endif()
    get_target_property(imported "${dep}" IMPORTED)
    get_target_property(links "${dep}" INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
    if(NOT imported)
      get_target_property(links "${dep}" LINK_LIBRARIES)
      if(links)
        list(APPEND queue ${links})
      endif()
    endif()
  endwhile()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# Sets <out> to TRUE when the libraries after DEPS link one of those after
# TARGETS, directly or through other libraries.
function(_kalvento_links_any out)
  cmake_parse_arguments(ARG "" "" "TARGETS;DEPS" ${ARGN})
  set(queue ${ARG_DEPS})
  set(seen "")
  while(queue)
    list(POP_FRONT queue dep)
    if(dep MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(dep "${CMAKE_MATCH_1}")
    endif()
    if(NOT TARGET "${dep}" OR dep IN_LIST seen)
      continue()
    endif()
    if(dep IN_LIST ARG_TARGETS)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    list(APPEND seen "${dep}")
    get_target_property(imported "${dep}" IMPORTED)
    get_target_property(links "${dep}" INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
    if(NOT imported)
      get_target_property(links "${dep}" LINK_LIBRARIES)
      if(links)
        list(APPEND queue ${links})
      endif()
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# kalvento_test(<name> SOURCES ... [DEPS ...] [ENVIRONMENT VAR=value ...] [LOCK name]
#               [EACH_CASE [Suite ...]])
# A GoogleTest program, run with the environment given and never beside
# another test holding the same LOCK. Its cases become ctest entries when
# ctest starts: one per test suite ("Suite.*", its cases in one process, so
# they share one start-up), or one per case ("Suite.Case") for the suites
# named after EACH_CASE (all of them when none is named): cases that each
# take seconds then run beside each other. Each runs under
# kalvento-test-reaper (tests/harness), which reaps the daemons the test forks
# as they end. KALVENTO_TEST_EACH_CASE=1 in ctest's environment gives every
# program one entry per case, e.g. to run a single case with ctest -R.
function(kalvento_test name)
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES;DEPS;ENVIRONMENT;EACH_CASE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # A program that asks the machine gets tests/support's main(), which
  # installs the machine's choice; the others GoogleTest's own.
  _kalvento_links_any(asks_machine TARGETS platform_machine platform_servicemanagement_interface DEPS ${ARG_DEPS})
  if(asks_machine)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock kalvento_test_main)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  _kalvento_test_header_kind(kind ${ARG_DEPS})
  if(TARGET kalvento_test_headers_${kind})
    target_precompile_headers(${name} REUSE_FROM kalvento_test_headers_${kind})
  endif()
  set(each_case "${ARG_EACH_CASE}")
  if("EACH_CASE" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(each_case "*")
  endif()
  set(environment "${ARG_ENVIRONMENT}")
  set(lock "${ARG_LOCK}")
  set(discover "${PROJECT_SOURCE_DIR}/cmake/KalventoDiscoverTests.cmake")
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  string(CONFIGURE [==[
set(executable [=[$<TARGET_FILE:@name@>]=])
set(each_case [=[@each_case@]=])
set(tests_file "@tests_file@.cmake")
if(NOT "$ENV{KALVENTO_TEST_EACH_CASE}" STREQUAL "")
  set(each_case "*")
  set(tests_file "@tests_file@-each-case.cmake")
endif()
if(EXISTS "${executable}")
  if(NOT EXISTS "${tests_file}" OR NOT "${tests_file}" IS_NEWER_THAN "${executable}"
     OR NOT "${tests_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}"
     OR NOT "${tests_file}" IS_NEWER_THAN [=[@discover@]=])
    include([=[@discover@]=])
    kalvento_discover_tests(EXECUTABLE "${executable}" LAUNCHER [=[$<TARGET_FILE:kalvento-test-reaper>]=] WORKING_DIR [=[@CMAKE_CURRENT_BINARY_DIR@]=]
      CTEST_FILE "${tests_file}" EACH_CASE "${each_case}" TIMEOUT 120
      ENVIRONMENT [=[@environment@]=] LOCK [=[@lock@]=])
  endif()
  include("${tests_file}")
else()
  add_test(@name@_NOT_BUILT @name@_NOT_BUILT)
endif()
]==] content @ONLY)
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Links with mold, else lld, when present: every test program links the same
# large libraries again, which the default linker does slowly.
set(KALVENTO_LINKER "auto" CACHE STRING "auto (mold, else lld, else the compiler's own), or a name for -fuse-ld=")
if(KALVENTO_LINKER STREQUAL "auto")
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    check_linker_flag(CXX "-fuse-ld=${linker}" KALVENTO_HAVE_LINKER_${linker})
    if(KALVENTO_HAVE_LINKER_${linker})
      add_link_options("-fuse-ld=${linker}")
      break()
    endif()
  endforeach()
elseif(KALVENTO_LINKER)
  add_link_options("-fuse-ld=${KALVENTO_LINKER}")
endif()

# Test, benchmark and fuzz-replay programs carry line tables only (-g1): enough
# for backtraces, while full -g cost about a third of their compile time.
function(kalvento_lean_debug_info)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()
