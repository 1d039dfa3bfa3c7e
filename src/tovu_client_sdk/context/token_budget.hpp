#pragma once
// TokenBudget: a crude token estimate (one token per four characters) for one exchange.
#include <cstdint>
#include <string_view>

namespace tovu {

struct TokenBudget {
    std::int64_t max_total = 120000;        // estimated tokens of the whole exchange
    std::int64_t reserved_for_reply = 8000;  // kept free for the service's reply
    std::int64_t used = 0;                   // charged so far

    // max_total - reserved_for_reply - used, never below 0.
    std::int64_t remaining() const;

    // 0 for "", otherwise code points / 4 rounded down but at least 1.
    static std::int64_t approx_tokens(std::string_view text);
    // approx_tokens of a text of that many code points.
    static std::int64_t approx_tokens_of_length(std::size_t chars);

    // Charges n when it fits below max_total - reserved_for_reply and returns true; otherwise
    // charges nothing and returns false. A negative n is refused, so `used` never shrinks.
    bool charge(std::int64_t n);
};

}  // namespace tovu
