#pragma once
// A long history in the service stand-in's store file: what another device of the account pushed
// over a year of use, notes of 1 to 4 KB in one vault, the same for the same seed.
#include <filesystem>
#include <string>

namespace tovu::test {

// Adds `events` events pushed by "other-device" for the stand-in's account of `email` to the
// store file, whose table the stand-in has made: the vault "vault-1" first, then its pages
// "page-1", "page-2"..., each at version 1, event ids "history-0", "history-1"...
void seed_standin_history(const std::filesystem::path& store, const std::string& email, int events,
                          unsigned seed = 27);

}  // namespace tovu::test
