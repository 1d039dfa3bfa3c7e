/*
 * Copies the value out at once, because getenv's pointer may not survive later environment
 * changes.
 */
#include "tovu_client_sdk/common/env.hpp"

#include <cstdlib>

namespace tovu {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace tovu
