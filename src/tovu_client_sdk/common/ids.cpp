#include "tovu_client_sdk/common/ids.hpp"

#include <openssl/evp.h>
#include <uuid.h>

#include <stdexcept>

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
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace tovu
