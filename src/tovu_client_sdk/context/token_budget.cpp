/*
 * Estimates tokens from text length and keeps a running total that a charge may raise only up to
 * the exchange's limit less the reply's reserve.
 */
#include "tovu_client_sdk/context/token_budget.hpp"

#include <algorithm>

#include "tovu_client_sdk/common/text.hpp"

namespace tovu {

std::int64_t TokenBudget::remaining() const {
    return std::max<std::int64_t>(0, max_total - reserved_for_reply - used);
}

std::int64_t TokenBudget::approx_tokens(std::string_view text) { return approx_tokens_of_length(utf8_length(text)); }

std::int64_t TokenBudget::approx_tokens_of_length(std::size_t chars) {
    if (chars == 0) return 0;
    // 3 characters give 3 / 4 = 0, raised to 1; 9 give 2.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(chars / 4));
}

bool TokenBudget::charge(std::int64_t n) {
    if (n < 0 || used + n > max_total - reserved_for_reply) return false;
    used += n;
    return true;
}

}  // namespace tovu
