# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt, clang
# with KALVENTO_FUZZ=ON) and the replay tests of the normal build
# (tests/fuzz). Each target <name> is fuzz/<name>.cpp; its inputs are the
# committed seeds fuzz/seeds/<name>, the seeds the build makes in
# <build>/fuzz/seeds/<name> and the inputs of past findings
# fuzz/regressions/<name>.

set(KALVENTO_FUZZ_TARGETS plist requirement signature sections appconfig)
set(KALVENTO_FUZZ_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(KALVENTO_FUZZ_SEEDS "${CMAKE_BINARY_DIR}/fuzz/seeds")

set(_fuzz_deps_plist platform_cf)
set(_fuzz_deps_requirement platform_security)
set(_fuzz_deps_signature platform_security platform_paths)
set(_fuzz_deps_sections platform_security platform_cf)
set(_fuzz_deps_appconfig qn_utilities_app platform_defaults platform_log)

# The folders of inputs for target <name>, in <out>.
function(kalvento_fuzz_inputs name out)
  set(dirs "${KALVENTO_FUZZ_DIR}/seeds/${name}" "${KALVENTO_FUZZ_SEEDS}/${name}")
  if(IS_DIRECTORY "${KALVENTO_FUZZ_DIR}/regressions/${name}")
    list(APPEND dirs "${KALVENTO_FUZZ_DIR}/regressions/${name}")
  endif()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# An executable running fuzz/<name>.cpp; `extra` are more sources (the
# replay driver).
function(kalvento_fuzz_executable target name)
  add_executable(${target} "${KALVENTO_FUZZ_DIR}/${name}.cpp" ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${_fuzz_deps_${name}})
  get_property(system_root GLOBAL PROPERTY KALVENTO_BUILD_SYSTEM_ROOT)
  target_compile_definitions(${target} PRIVATE KV_FUZZ_SYSTEM_ROOT="${system_root}")
  add_dependencies(${target} kalvento_fuzz_seeds)
endfunction()

if(TARGET kalvento_fuzz_seeds)
  return()
endif()

# Seeds the build makes: property lists of the repository, signed files of
# every kind the tests know, and small ELF files carrying both sections.
file(MAKE_DIRECTORY "${KALVENTO_FUZZ_SEEDS}/plist" "${KALVENTO_FUZZ_SEEDS}/requirement"
     "${KALVENTO_FUZZ_SEEDS}/signature" "${KALVENTO_FUZZ_SEEDS}/sections" "${KALVENTO_FUZZ_SEEDS}/appconfig")
file(GLOB _fuzz_profiles "${PROJECT_SOURCE_DIR}/simmac/profiles/*.plist")
file(COPY ${_fuzz_profiles} "${PROJECT_SOURCE_DIR}/Kalvento/Resources/Info.plist"
     "${PROJECT_SOURCE_DIR}/tests/platform/security_fixtures/info.plist"
     "${PROJECT_SOURCE_DIR}/tests/platform/security_fixtures/launchd.plist"
     DESTINATION "${KALVENTO_FUZZ_SEEDS}/plist")
file(COPY "${PROJECT_SOURCE_DIR}/Kalvento/Resources/app-config.plist" DESTINATION "${KALVENTO_FUZZ_SEEDS}/appconfig")

set(_fuzz_outputs "")
get_property(_fuzz_signing GLOBAL PROPERTY KALVENTO_SIGNING_DIR)
set(_fuzz_payload "${KALVENTO_FUZZ_DIR}/seeds/signature/unsigned")
# name, identifier, chain folder, leaf, with the intermediate
foreach(seed "app-dev;de.quorvantis.kalvento;dev;leaf;yes"
             "installer-dev;de.quorvantis.kalvento.helper.installer;dev;leaf;yes"
             "app-leaf-only;de.quorvantis.kalvento;dev;leaf;no"
             "app-foreign;de.quorvantis.kalvento;foreign;leaf;yes"
             "app-plain-leaf;de.quorvantis.kalvento;dev;plain-leaf;yes"
             "app-odd-leaf;de.quorvantis.kalvento;dev;odd-leaf;yes")
  list(GET seed 0 file)
  list(GET seed 1 identifier)
  list(GET seed 2 chain)
  list(GET seed 3 leaf)
  list(GET seed 4 intermediate)
  set(output "${KALVENTO_FUZZ_SEEDS}/signature/${file}")
  set(chain_args "")
  if(intermediate)
    set(chain_args --chain "${_fuzz_signing}/${chain}/intermediate.pem")
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E copy "${_fuzz_payload}" "${output}"
    COMMAND kv-codesign --identifier ${identifier} --key "${_fuzz_signing}/${chain}/${leaf}.key"
            --cert "${_fuzz_signing}/${chain}/${leaf}.pem" ${chain_args} "${output}"
    DEPENDS "${_fuzz_payload}" kv-codesign kalvento_signing_chains
    VERBATIM)
  list(APPEND _fuzz_outputs "${output}")
endforeach()

# GNU objcopy writes ELF of either byte order; llvm-objcopy (clang's
# CMAKE_OBJCOPY) does not.
find_program(KALVENTO_GNU_OBJCOPY NAMES x86_64-linux-gnu-objcopy objcopy REQUIRED)
set(_fuzz_fixtures "${PROJECT_SOURCE_DIR}/tests/platform/security_fixtures")
foreach(format elf64-x86-64 elf32-i386 elf64-big elf32-big)
  set(output "${KALVENTO_FUZZ_SEEDS}/sections/${format}")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${KALVENTO_GNU_OBJCOPY}" -I binary -O ${format}
            --add-section "__info_plist=${_fuzz_fixtures}/info.plist"
            --add-section "__launchd_plist=${_fuzz_fixtures}/launchd.plist"
            "${_fuzz_fixtures}/info.plist" "${output}"
    DEPENDS "${_fuzz_fixtures}/info.plist" "${_fuzz_fixtures}/launchd.plist"
    VERBATIM)
  list(APPEND _fuzz_outputs "${output}")
endforeach()

add_custom_target(kalvento_fuzz_seeds DEPENDS ${_fuzz_outputs})
