/*
 * Makes prefixed random tokens, compares secrets and strips token digits from text. The functions
 * share no state, but masking looks for the shape that generation gives a token, so a prefix of
 * another shape must be taught to the scan as well.
 */
#include "standins/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

namespace tovu::standin {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::string random_token(std::string_view prefix) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random generator failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(prefix);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths have to be
    // answered first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string mask_tokens_in_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 5 <= text.size() && text[i] == 't' && text[i + 1] == 'v' && is_lower(text[i + 2]) &&
            is_lower(text[i + 3]) && text[i + 4] == '_') {
            std::size_t end = i + 5;
            while (end < text.size() && is_hex(text[end])) ++end;
            // "tvat_" and 64 digits become "tvat_***"; a run of 31 is copied unchanged, one
            // character at a time.
            if (end - (i + 5) >= 32) {
                out.append(text.substr(i, 5));
                out.append("***");
                i = end;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace tovu::standin
