# tovu_config: language level, warnings and sanitizer flags shared by every target of the project.
# The flags hold in this build only: the installed SDK passes on nothing but the language level.
add_library(tovu_config INTERFACE)
target_compile_features(tovu_config INTERFACE cxx_std_20)
target_compile_options(tovu_config INTERFACE
  $<BUILD_INTERFACE:-Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers>)
if(TOVU_SANITIZE)
  target_compile_options(tovu_config INTERFACE
    $<BUILD_INTERFACE:-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined>)
  target_link_options(tovu_config INTERFACE $<BUILD_INTERFACE:-fsanitize=address,undefined>)
endif()
set(CMAKE_CXX_EXTENSIONS OFF)
