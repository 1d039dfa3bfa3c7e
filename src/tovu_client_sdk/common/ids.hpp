#pragma once
// Identifiers and digests.
#include <string>
#include <string_view>

namespace tovu {

// Random UUID (version 4), canonical 36-character lower-case form.
std::string uuid4();

// Name-based UUID (version 5, SHA-1) of the name in the URL namespace, canonical form.
std::string uuid5_url(std::string_view name);

// The id a note gets on the device where it is first written: from the text of its vault's
// folder and its path inside it.
std::string local_page_id(std::string_view vault_root, std::string_view rel_path);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace tovu
