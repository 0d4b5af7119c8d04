# Build-time code signing and embedded property lists.
#
# The build makes two signing chains with openssl under <build>/signing:
# "dev" (the development chain every product program is signed with) and
# "foreign" (same shape, another anchor; tests only). The development anchor
# is copied into <build>/system-root, the system root that the run script and
# the tests use, at /System/Library/Security/anchors.pem.

find_program(KALVENTO_OPENSSL openssl REQUIRED)
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy (binutils) is needed to embed property lists")
endif()

set_property(GLOBAL PROPERTY KALVENTO_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing")
set_property(GLOBAL PROPERTY KALVENTO_BUILD_SYSTEM_ROOT "${CMAKE_BINARY_DIR}/system-root")

set(_kalvento_chain_script "${CMAKE_CURRENT_LIST_DIR}/make-signing-chain.sh")
set(_kalvento_chain_outputs "")
foreach(chain dev foreign)
  set(dir "${CMAKE_BINARY_DIR}/signing/${chain}")
  set(outputs "${dir}/anchor.pem" "${dir}/intermediate.pem" "${dir}/leaf.pem" "${dir}/leaf.key")
  if(chain STREQUAL "dev")
    set(name "Kalvento Development")
    set(extra --test-leaves)
    list(APPEND outputs "${dir}/plain-leaf.pem" "${dir}/plain-leaf.key" "${dir}/odd-leaf.pem" "${dir}/odd-leaf.key")
  else()
    set(name "Foreign Test Signer")
    set(extra "")
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND sh "${_kalvento_chain_script}" "${dir}" "${name}" ${extra}
    DEPENDS "${_kalvento_chain_script}"
    COMMENT "Making the ${chain} code-signing chain"
    VERBATIM)
  list(APPEND _kalvento_chain_outputs ${outputs})
endforeach()

set(_kalvento_anchors "${CMAKE_BINARY_DIR}/system-root/System/Library/Security/anchors.pem")
add_custom_command(OUTPUT "${_kalvento_anchors}"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_BINARY_DIR}/signing/dev/anchor.pem" "${_kalvento_anchors}"
  DEPENDS "${CMAKE_BINARY_DIR}/signing/dev/anchor.pem"
  COMMENT "Installing the development anchor into the build's system root"
  VERBATIM)
add_custom_target(kalvento_signing_chains ALL DEPENDS ${_kalvento_chain_outputs} "${_kalvento_anchors}")

# kalvento_embed_plists(<target> [LAUNCHD <plist>] [INFO <plist>])
# Adds the files as the sections "__launchd_plist" and "__info_plist" of the
# target's executable after linking. Must come before kalvento_sign.
function(kalvento_embed_plists target)
  cmake_parse_arguments(ARG "" "LAUNCHD;INFO" "" ${ARGN})
  get_property(signed TARGET ${target} PROPERTY KALVENTO_SIGNED)
  if(signed)
    message(FATAL_ERROR "kalvento_embed_plists(${target}): embed before kalvento_sign, or the signature breaks")
  endif()
  set(args "")
  set(files "")
  foreach(kind LAUNCHD INFO)
    if(ARG_${kind})
      get_filename_component(file "${ARG_${kind}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      if(kind STREQUAL "LAUNCHD")
        set(section __launchd_plist)
      else()
        set(section __info_plist)
      endif()
      list(APPEND args --add-section "${section}=${file}")
      list(APPEND files "${file}")
    endif()
  endforeach()
  if(NOT files)
    message(FATAL_ERROR "kalvento_embed_plists(${target}): give LAUNCHD and/or INFO")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" ${args} "$<TARGET_FILE:${target}>"
    COMMENT "Embedding property lists in ${target}"
    VERBATIM)
  # A changed plist relinks the target, which embeds it again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${files})
endfunction()

# kalvento_sign(<target> IDENTIFIER <id> [CHAIN dev|foreign])
# Signs the target's executable after linking; the last post-build step.
function(kalvento_sign target)
  cmake_parse_arguments(ARG "" "IDENTIFIER;CHAIN" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "kalvento_sign(${target}): IDENTIFIER is required")
  endif()
  if(NOT ARG_CHAIN)
    set(ARG_CHAIN dev)
  endif()
  if(NOT ARG_CHAIN MATCHES "^(dev|foreign)$")
    message(FATAL_ERROR "kalvento_sign(${target}): CHAIN is dev or foreign, not ${ARG_CHAIN}")
  endif()
  get_property(signed TARGET ${target} PROPERTY KALVENTO_SIGNED)
  if(signed)
    message(FATAL_ERROR "kalvento_sign(${target}): already signed")
  endif()
  get_property(signing GLOBAL PROPERTY KALVENTO_SIGNING_DIR)
  set(chain "${signing}/${ARG_CHAIN}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND kv-codesign --identifier "${ARG_IDENTIFIER}" --key "${chain}/leaf.key" --cert "${chain}/leaf.pem"
            --chain "${chain}/intermediate.pem" "$<TARGET_FILE:${target}>"
    COMMENT "Signing ${target} as ${ARG_IDENTIFIER}"
    VERBATIM)
  add_dependencies(${target} kv-codesign kalvento_signing_chains)
  # A new chain relinks the target, which signs it again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${chain}/leaf.pem")
  set_property(TARGET ${target} PROPERTY KALVENTO_SIGNED TRUE)
endfunction()
