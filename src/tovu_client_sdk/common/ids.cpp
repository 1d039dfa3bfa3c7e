/*
 * Makes random and name-based UUIDs through libuuid and SHA-256 digests through libcrypto, all as
 * lowercase text. Only the digest needs libcrypto, whose two functions are fetched once and then
 * shared by later calls.
 */
#include "tovu_client_sdk/common/ids.hpp"

#include <openssl/evp.h>
#include <uuid.h>

#include <cstdint>
#include <string>

#include "tovu_client_sdk/common/errors.hpp"

#if !defined(_WIN32)
#include "tovu_client_sdk/common/loaded_library.hpp"
#endif

namespace tovu {
namespace {

std::string unparse(const uuid_t id) {
    // 36 characters of UUID text and the terminating null.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// libcrypto is opened at the first digest, as libcurl is at the first exchange: most runs of
// `tovu` make none, and loading it made every start about a millisecond slower.
struct Digests {
    decltype(&::EVP_Digest) digest = nullptr;
    decltype(&::EVP_sha256) sha256 = nullptr;
};

#if defined(_WIN32)

Digests load_digests() { return {&::EVP_Digest, &::EVP_sha256}; }

#else

Digests load_digests() {
    const detail::LoadedLibrary<Error> library(TOVU_CRYPTO_SONAME, "libcrypto");
    Digests digests;
    library.look_up("EVP_Digest", digests.digest);
    library.look_up("EVP_sha256", digests.sha256);
    return digests;
}

#endif

const Digests& digests() {
    // Initialised once even when threads race; if loading throws, the next call tries again.
    static const Digests loaded = load_digests();
    return loaded;
}

}  // namespace

std::string uuid4() {
    uuid_t id;
    uuid_generate_random(id);
    return unparse(id);
}

std::string uuid5_url(std::string_view name) {
    uuid_t id;
    // Hashes the name within the standard URL namespace, so equal names give equal ids on any
    // machine.
    uuid_generate_sha1(id, *uuid_get_template("url"), name.data(), name.size());
    return unparse(id);
}

std::string local_page_id(std::string_view vault_root, std::string_view rel_path) {
    // Root "/v" and path "a.md" hash as "/v:a.md"; another spelling of either gives another id.
    std::string name(vault_root);
    name += ':';
    name += rel_path;
    return uuid5_url(name);
}

std::string sha256_hex(std::string_view data) {
    const Digests& use = digests();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (use.digest(data.data(), data.size(), digest, &length, use.sha256(), nullptr) != 1) throw Error("SHA-256 failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xAF becomes "af".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace tovu
