# The distribution's hardening, as its own packages are built: dpkg-buildflags with every hardening
# feature (stack protector, format checks, read-only relocations bound at start, fortified calls).
# The fortified calls need an optimised build, so a Debug build takes the rest. Sanitizer and fuzz
# builds keep their own instrumentation alone. The flags hold in this build only, never in what the
# installed SDK passes on.
option(TOVU_DISTRIBUTION_FLAGS "Build with the distribution's hardening flags (dpkg-buildflags)" ON)
find_program(TOVU_DPKG_BUILDFLAGS dpkg-buildflags)
if(TOVU_DISTRIBUTION_FLAGS AND TOVU_DPKG_BUILDFLAGS AND TOVU_SANITIZER STREQUAL "off" AND NOT TOVU_FUZZ)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${TOVU_DPKG_BUILDFLAGS} --get ${kind}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(tovu_${kind} "")
    foreach(flag IN LISTS flags)
      # The build type chooses optimisation and debugging information.
      if(NOT flag MATCHES "^-(O.*|g)$")
        list(APPEND tovu_${kind} ${flag})
      endif()
    endforeach()
  endforeach()
  set(tovu_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  foreach(flag IN LISTS tovu_CPPFLAGS)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      target_compile_options(tovu_config INTERFACE $<BUILD_INTERFACE:$<${tovu_optimised}:${flag}>>)
    else()
      target_compile_options(tovu_config INTERFACE $<BUILD_INTERFACE:${flag}>)
    endif()
  endforeach()
  target_compile_options(tovu_config INTERFACE $<BUILD_INTERFACE:${tovu_CXXFLAGS}>)
  target_link_options(tovu_config INTERFACE $<BUILD_INTERFACE:${tovu_LDFLAGS}>)
endif()
