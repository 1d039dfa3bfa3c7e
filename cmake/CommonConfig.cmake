# tovu_config: language level, warnings and sanitizer flags shared by every target of the project.
# The flags hold in this build only: the installed SDK passes on nothing but the language level.
add_library(tovu_config INTERFACE)
target_compile_features(tovu_config INTERFACE cxx_std_20)
target_compile_options(tovu_config INTERFACE
  $<BUILD_INTERFACE:-Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers>)
#
# TOVU_SANITIZE chooses the sanitizer build: OFF; ON or address for AddressSanitizer with
# UndefinedBehaviorSanitizer; thread for ThreadSanitizer. A sanitizer build leaves out the
# benchmarks (their figures would mean nothing), and the thread build the GUI as well (Qt itself
# is not instrumented, so its threads would only give false reports).
string(TOLOWER "${TOVU_SANITIZE}" tovu_sanitize)
if(tovu_sanitize MATCHES "^(on|address|true|yes|1)$")
  set(TOVU_SANITIZER address)
elseif(tovu_sanitize STREQUAL "thread")
  set(TOVU_SANITIZER thread)
elseif(tovu_sanitize MATCHES "^(off|false|no|0|)$")
  set(TOVU_SANITIZER off)
else()
  message(FATAL_ERROR "TOVU_SANITIZE must be OFF, ON, address or thread, not '${TOVU_SANITIZE}'")
endif()
if(TOVU_SANITIZER STREQUAL "address")
  target_compile_options(tovu_config INTERFACE
    $<BUILD_INTERFACE:-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined>)
  target_link_options(tovu_config INTERFACE $<BUILD_INTERFACE:-fsanitize=address,undefined>)
elseif(TOVU_SANITIZER STREQUAL "thread")
  target_compile_options(tovu_config INTERFACE $<BUILD_INTERFACE:-fsanitize=thread -fno-omit-frame-pointer>)
  target_link_options(tovu_config INTERFACE $<BUILD_INTERFACE:-fsanitize=thread>)
  set(TOVU_BUILD_GUI OFF)
endif()
if(NOT TOVU_SANITIZER STREQUAL "off")
  set(TOVU_BUILD_BENCH OFF)
endif()
set(CMAKE_CXX_EXTENSIONS OFF)
include(${CMAKE_CURRENT_LIST_DIR}/DistributionFlags.cmake)
