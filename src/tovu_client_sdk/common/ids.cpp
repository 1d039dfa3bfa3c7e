#include "tovu_client_sdk/common/ids.hpp"

#include <nettle/sha2.h>
#include <uuid.h>

#include <cstdint>

namespace tovu {
namespace {

std::string unparse(const uuid_t id) {
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace

std::string uuid4() {
    uuid_t id;
    uuid_generate_random(id);
    return unparse(id);
}

std::string uuid5_url(std::string_view name) {
    uuid_t id;
    uuid_generate_sha1(id, *uuid_get_template("url"), name.data(), name.size());
    return unparse(id);
}

std::string local_page_id(std::string_view vault_root, std::string_view rel_path) {
    std::string name(vault_root);
    name += ':';
    name += rel_path;
    return uuid5_url(name);
}

std::string sha256_hex(std::string_view data) {
    // Nettle rather than OpenSSL's libcrypto: this digest is all the program takes from a crypto
    // library, and loading libcrypto made every start of `tovu` about a millisecond slower.
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(SHA256_DIGEST_SIZE * 2);
    for (std::uint8_t byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
    }
    return out;
}

}  // namespace tovu
