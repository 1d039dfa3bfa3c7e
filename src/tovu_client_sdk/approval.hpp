#pragma once
// Approvals: a tool request that the execution policy holds for confirmation is handed to an
// approver that the caller supplies (the window's dialog, a terminal prompt). The default approver
// declines, which keeps the held result.
#include <string>

#include "tovu_client_sdk/common/json.hpp"

namespace tovu {

struct ApprovalRequest {
    std::string tool;            // the tool's name as the assistant sent it
    Json parameters;             // in full, as they will be sent: the command text, the absolute paths
    std::string working_folder;  // where the bridge will run it ("" when unknown)
    std::string reason;          // the policy's reason for holding it
    std::string rule;            // the rule of the decision table that held it
};

// approve() may be called on a worker thread and may block while a person decides; an
// implementation that talks to a GUI must hand the question over to its own thread.
class Approver {
public:
    virtual ~Approver() = default;
    virtual bool approve(const ApprovalRequest& request) = 0;
};

class DecliningApprover final : public Approver {
public:
    bool approve(const ApprovalRequest&) override { return false; }
};

}  // namespace tovu
