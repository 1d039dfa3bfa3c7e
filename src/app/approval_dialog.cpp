/*
 * Shows a held tool call to the user and blocks the calling thread until it is answered or
 * cancelled. approve() posts a call to the window's thread, which builds the dialog; the dialog's
 * finished signal writes the answer into a shared Pending and wakes the waiter. Cancellation wakes
 * the same wait, and a second posted call then closes the dialog. Pending's mutex guards the
 * answer and the cancelled flag on both threads.
 */
#include "app/approval_dialog.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/style.hpp"
#include "tovu_client_sdk/common/json.hpp"

namespace tovu::app {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* field_label(const char* name, const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

ApprovalDialog::ApprovalDialog(QWidget* parent, const ApprovalRequest& request) : QDialog(parent) {
    setObjectName("approval_dialog");
    setWindowTitle(kApprovalTitle);
    setStyleSheet(style::window_sheet());
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    // The bold tag makes the label read its text as rich text, so the tool name is escaped; a name
    // holding a less-than sign could otherwise be parsed as markup.
    layout->addWidget(field_label("approval_tool", "The assistant asks to run <b>" + q(request.tool).toHtmlEscaped() + "</b>:"));
    auto* parameters = new QPlainTextEdit(q(to_file_json(request.parameters)));
    parameters->setObjectName("approval_parameters");
    parameters->setAccessibleName("Parameters");
    parameters->setReadOnly(true);
    parameters->setMinimumHeight(parameters->fontMetrics().lineSpacing() * 6);
    layout->addWidget(parameters, 1);
    layout->addWidget(field_label("approval_folder",
                                  "Working folder: " + q(request.working_folder.empty() ? "(unknown)" : request.working_folder)));
    layout->addWidget(field_label("approval_reason", "Why it is held: " + q(request.reason)));
    if (!request.rule.empty()) layout->addWidget(field_label("approval_rule", "Rule: " + q(request.rule)));

    auto* buttons = new QDialogButtonBox;
    auto* run = buttons->addButton("Run once", QDialogButtonBox::AcceptRole);
    run->setObjectName("run_once_button");
    run->setAccessibleName("Run once");
    // Without auto-default, Return pressed while this button has the focus goes to the dialog's
    // default button, which is Deny.
    run->setAutoDefault(false);
    auto* deny = buttons->addButton("Deny", QDialogButtonBox::RejectRole);
    deny->setObjectName("deny_button");
    deny->setAccessibleName("Deny");
    deny->setDefault(true);
    deny->setAutoDefault(true);
    style::set_button_tone(run, ButtonTone::Caution);
    style::set_button_tone(deny, ButtonTone::Accent);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    style::pass_tab_on(this);
    deny->setFocus();
}

// Must not be called on the window's own thread: the posted call that opens the dialog runs there
// and could not start during the wait.
bool WindowApprover::approve(const ApprovalRequest& request) {
    // Shared, because the posted calls and the dialog's handler can still use it after this method
    // has returned or thrown.
    auto pending = std::make_shared<Pending>();
    QPointer<QWidget> window = window_;
    QMetaObject::invokeMethod(
        window_,
        [pending, window, request] {
            if (!window) return;
            auto* dialog = new ApprovalDialog(window, request);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(dialog, &QDialog::finished, dialog, [pending](int result) {
                std::lock_guard lock(pending->mutex);
                if (!pending->answer) pending->answer = result == QDialog::Accepted;
                pending->answered.notify_all();
            });
            std::lock_guard lock(pending->mutex);
            pending->dialog = dialog;
            // A cancellation that came before the dialog leaves it unopened. One that comes later
            // finds it in pending->dialog, as the closing call is posted after this one.
            if (pending->cancelled) {
                dialog->deleteLater();
                return;
            }
            dialog->open();
        },
        Qt::QueuedConnection);

    CancelCallbackScope wake(cancel_, [pending] {
        std::lock_guard lock(pending->mutex);
        pending->cancelled = true;
        pending->answered.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    // The predicate covers spurious wake-ups and an answer that came before the wait began.
    pending->answered.wait(lock, [&] { return pending->answer.has_value() || pending->cancelled; });
    // An answer wins when both it and a cancellation have come in.
    if (pending->answer) return *pending->answer;
    lock.unlock();
    // Stopped while the question was open: the dialog goes with the request.
    QMetaObject::invokeMethod(
        window_,
        [pending] {
            if (pending->dialog) pending->dialog->reject();
        },
        Qt::QueuedConnection);
    throw CancelledError("cancelled while waiting for approval");
}

}  // namespace tovu::app
