# Where things go when installed, and how the build tree mirrors it.
#
# The programs find their shipped files (migration scripts, vault templates) relative to their own
# folder, as TOVU_DATA_FROM_BIN; the build tree holds the same folders beside its bin folder, linked
# to the sources, so that a program runs the same way built and installed and no build or source
# path is compiled into it.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)
file(RELATIVE_PATH TOVU_DATA_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/tovu)
get_filename_component(TOVU_BUILD_DATA_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${TOVU_DATA_FROM_BIN} ABSOLUTE)
# Installed binaries carry no run path: everything they load is in the system's library folders.
set(CMAKE_SKIP_INSTALL_RPATH ON)

# tovu_ship_data(NAME FOLDER [PATTERN glob]): FOLDER's files as <data>/NAME, in the build tree and in
# the install. Nothing when FOLDER does not exist.
function(tovu_ship_data name folder)
  cmake_parse_arguments(D "" "PATTERN" "" ${ARGN})
  file(REMOVE_RECURSE ${TOVU_BUILD_DATA_DIR}/${name})
  if(NOT IS_DIRECTORY ${folder})
    return()
  endif()
  file(MAKE_DIRECTORY ${TOVU_BUILD_DATA_DIR})
  file(CREATE_LINK ${folder} ${TOVU_BUILD_DATA_DIR}/${name} SYMBOLIC COPY_ON_ERROR)
  if(NOT D_PATTERN)
    set(D_PATTERN "*")
  endif()
  install(DIRECTORY ${folder}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tovu/${name} COMPONENT runtime
          FILES_MATCHING PATTERN "${D_PATTERN}")
endfunction()

# tovu_export_library(TARGET): installs a library of the client library's CMake package, exported
# as tovu::<name without its tovu_ prefix>; the same name is an alias here, so that a project that
# adds this one as a subdirectory links the same names.
function(tovu_export_library target)
  string(REGEX REPLACE "^tovu_" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  add_library(tovu::${export_name} ALIAS ${target})
  install(TARGETS ${target} EXPORT TovuClientSDKTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endfunction()
