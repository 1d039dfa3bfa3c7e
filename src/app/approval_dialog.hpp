#pragma once
// The "Approve action" dialog for a tool request that the execution policy holds for confirmation,
// and the window's approver that shows it. The request waits on its worker thread while the
// window stays live; "Deny" is the default button and Esc denies, so that no stray key runs a
// held command.
#include <QDialog>
#include <QPointer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "tovu_client_sdk/approval.hpp"
#include "tovu_client_sdk/common/cancellation.hpp"

namespace tovu::app {

inline constexpr const char* kApprovalTitle = "Approve action";

class ApprovalDialog : public QDialog {
    Q_OBJECT

public:
    ApprovalDialog(QWidget* parent, const ApprovalRequest& request);
};

// approve() runs on the request's worker: it hands the question to the GUI thread and waits for
// the answer, or for the request's cancellation handle (then CancelledError, and the dialog goes).
class WindowApprover final : public Approver {
public:
    explicit WindowApprover(QWidget* window) : window_(window) {}

    // The handle of the request about to start; set on the GUI thread before its worker starts.
    void set_cancel(CancelHandle cancel) { cancel_ = std::move(cancel); }
    bool approve(const ApprovalRequest& request) override;

private:
    struct Pending {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<bool> answer;
        bool cancelled = false;
        QPointer<ApprovalDialog> dialog;  // GUI thread only
    };

    QWidget* window_;
    CancelHandle cancel_;
};

}  // namespace tovu::app
