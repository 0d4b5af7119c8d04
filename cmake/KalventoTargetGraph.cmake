# kalvento_write_target_graph(<file>)
# Writes every target the project defines, one a line: its name, a tab, its
# type, a tab, then what it links (LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES
# as written, generator expressions and all). tests/cmake reads it to find
# libraries that link each other in a loop without configuring the tree again.
# Call it last, once every directory has been added.
function(kalvento_write_target_graph file)
  set(content "")
  set(directories "${PROJECT_SOURCE_DIR}")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_property(type TARGET ${target} PROPERTY TYPE)
      get_property(links TARGET ${target} PROPERTY LINK_LIBRARIES)
      get_property(interface TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES)
      string(APPEND content "${target}\t${type}\t${links};${interface}\n")
    endforeach()
  endwhile()
  # Written only when it changed, so nothing that depends on it runs again.
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${file}" "${content}")
  endif()
endfunction()
