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

// For programs that ship files of their own: the folder that holds `migrations` (scripts used in
// place of the ones built into the library) and `templates`. A program linking the library needs
// none of it to set a database up. nullopt returns to the folder beside the running program.
void set_program_data_dir(std::optional<std::filesystem::path> dir);

// The folder set with set_program_data_dir, if any: what the program chose over the files built
// into the library.
std::optional<std::filesystem::path> explicit_program_data_dir();

}  // namespace tovu
