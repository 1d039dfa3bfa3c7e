#pragma once
#include <optional>
#include <string>

namespace tovu {

// The variable's value, or nullopt when it is unset (an empty value is returned as "").
std::optional<std::string> get_env(const char* name);

}  // namespace tovu
