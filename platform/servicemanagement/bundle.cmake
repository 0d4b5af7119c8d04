# kalvento_app_bundle(NAME <name> EXECUTABLE <target> HELPER <target>
#                     INFO_PLIST <template> [RESOURCES <files...>] [PROGRAMS <targets...>]
#                     [IDENTIFIER <id>] [HELPER_LABEL <label>] [DESTINATION <dir>]
#                     [TARGET <target>])
#
# Lays out <dir>/<name>.app (default dir: the build folder):
#   Contents/MacOS/<name>                          the executable, signed as <id> last: its
#                                                  signature seals every other file of the bundle
#   Contents/Info.plist                            the template with @KALVENTO_BUNDLE_EXECUTABLE@
#                                                  and @PROJECT_VERSION@ filled in
#   Contents/Resources/<file>                      each resource, modes kept
#   Contents/MacOS/<program>                       each further program, unsigned (the helper
#                                                  serves none of them)
#   Contents/Library/LaunchServices/<label>        the helper as built: it must carry its
#                                                  embedded plists and its signature already
# <id> defaults to de.quorvantis.kalvento, <label> to de.quorvantis.kalvento.helper.
# The bundle is laid out anew whenever an input changes, by the target
# <target> (default <name>_app).
function(kalvento_app_bundle)
  cmake_parse_arguments(ARG "" "NAME;EXECUTABLE;HELPER;INFO_PLIST;IDENTIFIER;HELPER_LABEL;DESTINATION;TARGET"
                        "RESOURCES;PROGRAMS" ${ARGN})
  foreach(required NAME EXECUTABLE HELPER INFO_PLIST)
    if(NOT ARG_${required})
      message(FATAL_ERROR "kalvento_app_bundle: ${required} is required")
    endif()
  endforeach()
  if(NOT ARG_IDENTIFIER)
    set(ARG_IDENTIFIER de.quorvantis.kalvento)
  endif()
  if(NOT ARG_HELPER_LABEL)
    set(ARG_HELPER_LABEL de.quorvantis.kalvento.helper)
  endif()
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION "${CMAKE_BINARY_DIR}")
  endif()
  if(NOT ARG_TARGET)
    set(ARG_TARGET "${ARG_NAME}_app")
  endif()
  get_property(signed TARGET ${ARG_HELPER} PROPERTY KALVENTO_SIGNED)
  if(NOT signed)
    message(FATAL_ERROR "kalvento_app_bundle: the helper ${ARG_HELPER} must be signed (kalvento_sign)")
  endif()

  set(app "${ARG_DESTINATION}/${ARG_NAME}.app")
  set(contents "${app}/Contents")
  get_filename_component(template "${ARG_INFO_PLIST}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(KALVENTO_BUNDLE_EXECUTABLE "${ARG_NAME}")
  set(info "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}-Info.plist")
  configure_file("${template}" "${info}" @ONLY)

  set(resources "")
  set(copy_resources "")
  foreach(resource ${ARG_RESOURCES})
    get_filename_component(file "${resource}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND resources "${file}")
    list(APPEND copy_resources COMMAND ${CMAKE_COMMAND} -E copy "${file}" "${contents}/Resources/")
  endforeach()

  set(copy_programs "")
  foreach(program ${ARG_PROGRAMS})
    list(APPEND copy_programs COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${program}>" "${contents}/MacOS/")
  endforeach()

  get_property(signing GLOBAL PROPERTY KALVENTO_SIGNING_DIR)
  set(chain "${signing}/dev")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${app}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${contents}/MacOS" "${contents}/Resources"
            "${contents}/Library/LaunchServices"
    COMMAND ${CMAKE_COMMAND} -E copy "${info}" "${contents}/Info.plist"
    ${copy_resources}
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${ARG_HELPER}>"
            "${contents}/Library/LaunchServices/${ARG_HELPER_LABEL}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${ARG_EXECUTABLE}>" "${contents}/MacOS/${ARG_NAME}"
    ${copy_programs}
    COMMAND kv-codesign --identifier "${ARG_IDENTIFIER}" --key "${chain}/leaf.key" --cert "${chain}/leaf.pem"
            --chain "${chain}/intermediate.pem" "${contents}/MacOS/${ARG_NAME}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${ARG_EXECUTABLE} ${ARG_HELPER} ${ARG_PROGRAMS} kv-codesign "${info}" ${resources} "${chain}/leaf.pem"
    COMMENT "Laying out ${ARG_NAME}.app"
    VERBATIM)
  add_custom_target(${ARG_TARGET} ALL DEPENDS "${stamp}")
  add_dependencies(${ARG_TARGET} kalvento_signing_chains)
endfunction()
