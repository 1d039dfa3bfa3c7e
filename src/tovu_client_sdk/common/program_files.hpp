#pragma once
// Where the files that ship with the programs are (the migration scripts, the vault templates):
// found relative to the running program, as <bin>/../share/tovu, both in the build tree (which
// mirrors the installed layout) and in an installed tree, so that no build or source path is
// written into a binary and an unpacked or relocated install still finds its files.
#include <filesystem>
#include <optional>

namespace tovu {

// The folder of the running program; empty when the system cannot say.
std::filesystem::path executable_dir();

// The shipped files' folder: the one set with set_program_data_dir, else the one beside the
// running program.
std::filesystem::path program_data_dir();

// For programs that link the client library but do not live beside its installed programs (the
// product family's other modules during their development): the folder that holds `migrations`
// and `templates`, usually the CMake package's TovuClientSDK_DATA_DIR. nullopt returns to the
// folder beside the running program.
void set_program_data_dir(std::optional<std::filesystem::path> dir);

}  // namespace tovu
