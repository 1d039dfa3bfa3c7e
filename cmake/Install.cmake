# What `cmake --install` puts in place beside the programs: the SDK's static libraries, its public
# headers and the CMake package TovuClientSDK (component dev, the -dev package).
include(CMakePackageConfigHelpers)

set(TOVU_SDK_TARGETS
  tovu_config tovu_common tovu_sdk_store tovu_sdk_auth tovu_sdk_orvix_api tovu_sdk_context tovu_sdk_policy
  tovu_sdk_bridge tovu_sdk_tools tovu_sdk_sync tovu_sdk_vault tovu_sdk_core tovu_client_sdk orvix_module)
# Consumers name them tovu::client_sdk, tovu::common, tovu::orvix_module, tovu::sdk_store...
foreach(target IN LISTS TOVU_SDK_TARGETS)
  string(REGEX REPLACE "^tovu_" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
endforeach()

install(TARGETS ${TOVU_SDK_TARGETS} EXPORT TovuClientSDKTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/tovu_client_sdk ${PROJECT_SOURCE_DIR}/src/orvix_module
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp" PATTERN "process_internal.hpp" EXCLUDE PATTERN "templates" EXCLUDE)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TovuClientSDK)
install(EXPORT TovuClientSDKTargets NAMESPACE tovu:: DESTINATION ${package_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TovuClientSDKConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TovuClientSDKConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TovuClientSDKConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TovuClientSDKConfig.cmake ${CMAKE_BINARY_DIR}/TovuClientSDKConfigVersion.cmake
  DESTINATION ${package_dir} COMPONENT dev)
