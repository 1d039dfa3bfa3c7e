#pragma once
// Identifiers and digests.
#include <string>
#include <string_view>

namespace tovu {

// Random UUID (version 4), canonical 36-character lower-case form.
std::string uuid4();

// Name-based UUID (version 5, SHA-1) of the name in the URL namespace, canonical form.
std::string uuid5_url(std::string_view name);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace tovu
