#pragma once
// Approvals asked on the controlling terminal (/dev/tty), never on standard output, so that the
// command's JSON output stays one document and a piped run cannot be answered by its input.
#include <memory>

#include "tovu_client_sdk/approval.hpp"

namespace tovu::cli {

// The approver of the terminal; nullptr when the process has none.
std::unique_ptr<Approver> open_terminal_approver();

}  // namespace tovu::cli
