/*
 * Shows the stored policy in widgets and writes it back on Save. The constructor fills the radio
 * buttons, check boxes and three text areas from the manager's settings, and from then on the
 * user's edits live in those widgets alone. _save_policy reads them back, applies what developer
 * mode forces and hands one complete copy of the settings to the manager. An exception on the way
 * is shown by the Save button's handler.
 */
#include "app/policy_dialog.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

#include "app/prompts.hpp"
#include "app/style.hpp"
#include "tovu_client_sdk/common/paths.hpp"
#include "tovu_client_sdk/common/text.hpp"
#include "tovu_client_sdk/common/values.hpp"
#include "tovu_client_sdk/policy.hpp"
#include "tovu_client_sdk/sdk.hpp"

namespace tovu::app {
namespace {

struct ModeChoice {
    const char* label;
    ExecutionMode mode;
};

// Two modes of the policy model have no button here; a policy in one of them keeps it on Save
// unless the user picks another.
constexpr ModeChoice kModeChoices[] = {
    {"Only analyze (read-only)", ExecutionMode::OBSERVE_ONLY},
    {"Suggest actions (read-mostly)", ExecutionMode::SUGGEST_ONLY},
    {"Confirm each action", ExecutionMode::CONFIRM_EACH},
    {"Developer mode (project scoped)", ExecutionMode::DEVELOPER},
    {"Full local access", ExecutionMode::FULL_LOCAL},
};

QString joined_lines(const std::vector<std::string>& lines) {
    QStringList list;
    for (const auto& line : lines) list << QString::fromStdString(line);
    return list.join('\n');
}

// Blank lines and the spaces around a line are dropped: the three lines " a ", "" and "b" give the
// two entries a and b, and an empty area gives an empty list.
std::vector<std::string> trimmed_lines(const QPlainTextEdit* area) {
    std::vector<std::string> out;
    for (const QString& line : area->toPlainText().split('\n')) {
        std::string text = trim(line.toStdString());
        if (!text.empty()) out.push_back(text);
    }
    return out;
}

// Goes after window_sheet in the dialog's sheet, so that these rules win over the equally specific
// ones there. The hover rules repeat the normal colours, so nothing changes under the mouse.
QString choice_sheet() {
    return QString("QRadioButton, QCheckBox { background: %1; color: %2; }"
                   "QRadioButton:hover, QCheckBox:hover { background: %1; color: %2; }"
                   "QRadioButton::indicator:checked, QCheckBox::indicator:checked { background: %3; border: 1px solid %2; }"
                   "QRadioButton::indicator:unchecked, QCheckBox::indicator:unchecked { background: %4; border: 1px solid %2; }")
        .arg(style::kBackground, style::kHeading, "#0d7377", style::kFieldBackground);
}

// Returns the frame for the caller's layout and hands the text area inside it back through `area`,
// to be filled now and read on Save. The minimum height counts at most three lines, so 7 and 5
// both give three line spacings plus 8 pixels.
QGroupBox* text_frame(const char* title, const char* name, int lines, QPlainTextEdit** area) {
    auto* frame = new QGroupBox(title);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 6, 6, 6);
    *area = new QPlainTextEdit;
    (*area)->setObjectName(name);
    (*area)->setAccessibleName(title);
    style::set_field_colours(*area);
    // The requested height; the dialog's fixed size may squeeze it, as it would any widget.
    (*area)->setMinimumHeight((*area)->fontMetrics().lineSpacing() * std::min(lines, 3) + 8);
    layout->addWidget(*area);
    return frame;
}

}  // namespace

// The manager is shared, but prompts is kept by reference and must outlive the dialog. Widgets
// created without a parent get one through the layouts, so the dialog deletes them with itself.
PolicyDialog::PolicyDialog(QWidget* parent, std::shared_ptr<PolicyManager> manager, std::string current_project,
                           Prompts& prompts)
    : QDialog(parent), manager_(std::move(manager)), current_project_(std::move(current_project)), prompts_(prompts) {
    setObjectName("policy_dialog");
    setWindowTitle("Execution Policy");
    resize(640, 620);
    setWindowModality(Qt::ApplicationModal);
    setStyleSheet(style::window_sheet() + choice_sheet());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* heading = new QLabel("Execution Policy");
    heading->setObjectName("policy_heading");
    QFont font(style::font_family(), 14);
    font.setBold(true);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    style::add_padded(layout, heading, 0, 10, 8);

    auto* mode_frame = new QGroupBox("Mode");
    mode_frame->setObjectName("mode_frame");
    auto* mode_layout = new QVBoxLayout(mode_frame);
    mode_layout->setContentsMargins(0, 2, 0, 2);
    mode_layout->setSpacing(0);
    modes_ = new QButtonGroup(this);
    std::string current = std::string(mode_value(manager_->settings().mode));
    for (const auto& choice : kModeChoices) {
        auto* radio = new QRadioButton(choice.label);
        std::string value(mode_value(choice.mode));
        radio->setObjectName(QString::fromStdString("mode_" + value));
        // The button carries its mode as text, which _save_policy turns back into the enum; the
        // label is for display only.
        radio->setProperty("mode_value", QString::fromStdString(value));
        // For a mode without a button no radio matches, so none is checked and checkedButton gives
        // null on Save until the user picks one.
        radio->setChecked(value == current);
        modes_->addButton(radio);
        style::add_padded(mode_layout, radio, 8, 2, 2, 0, Qt::AlignLeft);
    }
    style::add_padded(layout, mode_frame, 10, 6, 6);

    auto* permissions_frame = new QGroupBox("Permissions");
    permissions_frame->setObjectName("permissions_frame");
    auto* permissions_layout = new QVBoxLayout(permissions_frame);
    permissions_layout->setContentsMargins(0, 2, 0, 2);
    permissions_layout->setSpacing(0);
    for (const char* key : kPolicyPermissionKeys) {
        auto* box = new QCheckBox(key);
        box->setObjectName(QString("perm_") + key);
        const Json& permissions = manager_->settings().permissions;
        // The key is looked up only once it is known to be there. A missing key, or permissions
        // that are not an object, leaves the box clear.
        box->setChecked(permissions.is_object() && permissions.contains(key) && !is_empty(permissions[key]));
        // The boxes must stay in the order of the keys, because _save_policy pairs box i with key
        // i.
        permission_boxes_.push_back(box);
        style::add_padded(permissions_layout, box, 8, 1, 1, 0, Qt::AlignLeft);
    }
    style::add_padded(layout, permissions_frame, 10, 6, 6);

    auto* roots_frame = text_frame("Allowed roots (one per line)", "roots_text", 7, &roots_);
    roots_->setPlainText(joined_lines(manager_->settings().allowed_roots));
    // The stretch of 7 here and 5 for the two lists below shares the spare height between these
    // rows; the others have stretch 0.
    style::add_padded(layout, roots_frame, 10, 6, 6, 7);
    auto* blocked_frame = text_frame("Blocked command patterns", "blocked_text", 5, &blocked_);
    blocked_->setPlainText(joined_lines(manager_->settings().blocked_commands));
    // Beside the patterns, so that the dialog keeps its size: reads and writes of these
    // credential locations wait for the user's confirmation.
    auto* protected_frame = text_frame("Protected paths (one per line)", "protected_text", 5, &protected_);
    protected_frame->setToolTip("Reads and writes here need confirmation");
    protected_->setPlainText(joined_lines(manager_->settings().protected_paths));
    auto* lists = new QWidget;
    auto* lists_row = new QHBoxLayout(lists);
    lists_row->setContentsMargins(0, 0, 0, 0);
    lists_row->setSpacing(8);
    lists_row->addWidget(blocked_frame, 1);
    lists_row->addWidget(protected_frame, 1);
    style::add_padded(layout, lists, 10, 6, 6, 5);

    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("cancel_button");
    style::set_button_tone(cancel, ButtonTone::Quiet);
    auto* save = new QPushButton("Save");
    save->setObjectName("save_button");
    style::set_button_tone(save, ButtonTone::Accent);
    row->addWidget(cancel);
    row->addSpacing(8);
    row->addWidget(save);
    row->addSpacing(4);
    style::add_padded(layout, buttons, 10, 8, 8);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, [this] {
        // An exception must not leave a slot and enter Qt's event loop. When saving throws, accept
        // is not reached, so the dialog stays open with the edits in place.
        try {
            _save_policy();
        } catch (const std::exception& e) {
            prompts_.error(this, "Execution Policy", e.what());
        }
    });
}

void PolicyDialog::_save_policy() {
    // The radio "variable" starts at the policy's mode, so a mode without a button survives Save.
    std::string value(mode_value(manager_->settings().mode));
    if (auto* checked = modes_->checkedButton()) value = checked->property("mode_value").toString().toStdString();
    ExecutionMode mode = execution_mode_from_value(trim(value));

    // Starting from the stored object keeps entries whose keys have no box here; anything that is
    // not an object is replaced by an empty one.
    Json permissions = manager_->settings().permissions.is_object() ? manager_->settings().permissions : Json::object();
    for (std::size_t i = 0; i < permission_boxes_.size(); ++i) {
        permissions[kPolicyPermissionKeys[i]] = permission_boxes_[i]->isChecked();
    }
    std::vector<std::string> roots = trimmed_lines(roots_);
    std::vector<std::string> blocked = trimmed_lines(blocked_);
    std::vector<std::string> guarded = trimmed_lines(protected_);

    // This comes after the boxes are read, so it wins over them: with write_files clear and
    // actions_outside_project ticked, developer mode still stores true and false. The other five
    // permissions stay as ticked.
    if (mode == ExecutionMode::DEVELOPER) {
        permissions["write_files"] = true;
        permissions["execute_commands"] = true;
        permissions["actions_outside_project"] = false;
        if (!current_project_.empty()) {
            // The comparison is by exact text, so the project folder is first brought to its
            // canonical or absolute form. A root already listed in that form is not added again;
            // the same folder typed differently stays beside it as an entry of its own.
            std::string root = path_text(canonical_or_absolute(path_from_text(current_project_)));
            if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
        }
    }

    // The manager and the file change together: a failed write leaves the manager as it was.
    PolicySettings edited = manager_->settings();
    // These five fields are replaced; whatever else the settings hold is carried over by the copy.
    edited.mode = mode;
    edited.permissions = std::move(permissions);
    edited.allowed_roots = std::move(roots);
    edited.blocked_commands = std::move(blocked);
    edited.protected_paths = std::move(guarded);
    // A throw here skips the message and accept, so "Policy saved." appears only after save has
    // returned.
    manager_->save(std::move(edited));
    prompts_.information(this, "Execution Policy", "Policy saved.");
    accept();
}

}  // namespace tovu::app
