#pragma once
#include <map>

#include "cli/cli_support.hpp"

namespace tovu::cli {
// Registered groups by their order; filled by static GroupRegistrar objects before main runs.
std::multimap<int, GroupSetup>& command_table();
}  // namespace tovu::cli
