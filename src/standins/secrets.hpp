#pragma once
// Secrets of the stand-ins: fresh random tokens, comparison without timing hints, and masking of
// every token wherever it shows up in text that is about to be logged.
#include <string>
#include <string_view>

namespace tovu::standin {

// Token prefixes: the kind of a token stays visible in logs while its value is masked.
inline constexpr std::string_view kAccessPrefix = "tvat_";
inline constexpr std::string_view kRefreshPrefix = "tvrt_";
inline constexpr std::string_view kBridgePrefix = "tvlb_";

// The prefix followed by 64 hexadecimal digits from OpenSSL's random generator.
std::string random_token(std::string_view prefix);

// Equal texts, compared in time that depends on the lengths only.
bool same_secret(std::string_view a, std::string_view b);

// Every stand-in token in the text ("tv", two letters, "_", a run of 32 or more hexadecimal
// digits) with its digits replaced by "***".
std::string mask_tokens_in_text(std::string_view text);

}  // namespace tovu::standin
