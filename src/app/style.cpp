/*
 * Builds the window's style sheet and gives widgets the properties and layouts that go with it.
 * Buttons and secondary labels carry a "tone" property, and the sheet's selectors match on its
 * value, so a colour is defined in one place and a widget only names its tone. The sheet from
 * window_sheet() has to be applied for those properties to have any effect.
 */
#include "app/style.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

#include "app/font_warmup.hpp"

namespace tovu::app::style {
namespace {

constexpr const char* kToneProperty = "tone";

struct ToneColour {
    ButtonTone tone;
    const char* name;
    const char* background;
};
// Both the property values and the sheet's rules come from this table, so a new tone needs one
// entry here. The first entry is also the fallback of tone_name().
constexpr ToneColour kTones[] = {
    {ButtonTone::Accent, "accent", kButton},      {ButtonTone::Slate, "slate", "#475569"},
    {ButtonTone::Danger, "danger", "#b91c1c"},    {ButtonTone::DangerAll, "danger_all", "#7f1d1d"},
    {ButtonTone::Reset, "reset", "#7c3aed"},      {ButtonTone::Caution, "caution", "#b45309"},
    {ButtonTone::Quiet, "quiet", "#64748b"},
};

const char* tone_name(ButtonTone tone) {
    for (const auto& entry : kTones) {
        if (entry.tone == tone) return entry.name;
    }
    return kTones[0].name;
}

// A toned button keeps its colour while pressed (the window's darker pressed colour is for the
// others), shows keyboard focus as a light frame and greys out when disabled.
QString tone_rules() {
    QString rules;
    for (const auto& entry : kTones) {
        // Naming the pressed state here too is what keeps the tone's colour: the general pressed
        // rule would otherwise be the only one to speak for that state.
        rules += QString("QPushButton[tone=\"%1\"], QPushButton[tone=\"%1\"]:pressed { background: %2; }")
                     .arg(entry.name, entry.background);
    }
    // The focus frame takes 2 px on each side, so the padding drops from 6 and 10 px to 4 and 8
    // px; the button keeps its size and the layout does not shift when focus moves.
    return rules + QString("QPushButton[tone]:focus { border: 2px solid %1; padding: 4px 8px; }"
                           "QPushButton[tone]:disabled { background: #334155; color: %2; }"
                           "QLabel[tone=\"secondary\"] { color: %2; }")
                       .arg(kHeading, kSecondary);
}

}  // namespace

QString window_sheet() {
    // The places are numbered by the order of the arguments below: 1 background, 2 heading, 3
    // field background, 4 selection, 5 button. The tone rules number their own places separately,
    // so they are filled in before being joined on.
    return QString(
               "QMainWindow, QDialog, QWidget#central, QFrame, QTabWidget::pane, QWidget#chat_page,"
               " QWidget#vault_page, QGroupBox { background: %1; }"
               "QLabel { background: %1; color: %2; }"
               "QGroupBox { color: %2; border: 1px solid #334155; margin-top: 14px; padding-top: 4px; }"
               "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 3px; }"
               "QRadioButton, QCheckBox { background: %1; color: %2; }"
               "QRadioButton::indicator:checked, QCheckBox::indicator:checked { background: %5; border: 1px solid %2; }"
               "QRadioButton::indicator:unchecked, QCheckBox::indicator:unchecked { background: %3; border: 1px solid %2; }"
               "QListView, QPlainTextEdit, QTextEdit, QLineEdit, QTreeWidget { background: %3; color: %2; border: 1px solid #2b3138; }"
               "QListView::item:selected, QTreeWidget::item:selected { background: %4; color: %2; }"
               // Keyboard focus must be visible on the dark background.
               "QListView:focus, QPlainTextEdit:focus, QTextEdit:focus, QLineEdit:focus, QTreeWidget:focus,"
               " QTabBar:focus { border: 1px solid #5eead4; }"
               "QSplitter::handle { background: #2b3138; }"
               "QStatusBar { background: %1; color: %2; }"
               "QProgressBar { background: %3; border: none; } QProgressBar::chunk { background: %5; }"
               "QHeaderView::section { background: %1; color: %2; border: 1px solid #2b3138; padding: 2px 4px; }"
               "QTabBar::tab { background: %3; color: %2; padding: 5px 14px; }"
               "QTabBar::tab:selected { background: %4; }"
               "QPushButton { background: %5; color: white; border: none; padding: 6px 10px; }"
               "QPushButton:pressed { background: #0a5c5f; }")
               .arg(kBackground, kHeading, kFieldBackground, kSelection, kButton) +
           tone_rules();
}

void set_button_tone(QPushButton* button, ButtonTone tone) {
    // Qt does not restyle a widget when a property used in a selector changes. Set the tone before
    // the button is first shown; a later change needs the style to be polished again.
    button->setProperty(kToneProperty, tone_name(tone));
}

// In a read-only text area Tab would otherwise be kept by the area and trap keyboard users.
// Editable areas are left alone so that Tab can still be typed, and an area made read-only after
// this call is not covered.
void pass_tab_on(QWidget* root) {
    const auto pass = [](auto* area) {
        if (area->isReadOnly()) area->setTabChangesFocus(true);
    };
    // findChildren() does not include the widget it is called on, so the root is tested
    // separately. The two text classes are unrelated by inheritance and each needs its own pass.
    if (auto* area = qobject_cast<QTextEdit*>(root)) pass(area);
    if (auto* area = qobject_cast<QPlainTextEdit*>(root)) pass(area);
    for (auto* area : root->findChildren<QTextEdit*>()) pass(area);
    for (auto* area : root->findChildren<QPlainTextEdit*>()) pass(area);
}

void set_secondary(QLabel* label) { label->setProperty(kToneProperty, "secondary"); }

void set_field_colours(QWidget* widget, const char* foreground, const char* background) {
    // A widget's own sheet wins over the window's where both set the same thing. The background
    // fills the first place although it is the last parameter.
    widget->setStyleSheet(QString("background: %1; color: %2;").arg(background, foreground));
}

void add_padded(QBoxLayout* layout, QWidget* widget, int padx, int top, int bottom, int stretch,
                Qt::Alignment alignment) {
    // The margins belong to a layout of their own around the widget, so they do not affect its
    // neighbours. padx applies to both left and right; stretch is the share of the outer layout.
    auto* box = new QVBoxLayout;
    box->setContentsMargins(padx, top, padx, bottom);
    box->setSpacing(0);
    box->addWidget(widget, 1, alignment);
    layout->addLayout(box, stretch);
}

QLabel* secondary_label(const char* name, int max_width) {
    // The label has no parent yet; it gets one when the caller adds it to a layout that is
    // installed on a widget.
    auto* label = new QLabel("");
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setMaximumWidth(max_width);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_secondary(label);
    return label;
}

QVBoxLayout* stacked_layout(QWidget* owner) {
    // Constructing the layout with the owner installs it there, so the owner must not have a
    // layout already; it also deletes this one.
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QString font_family() {
    // The wait comes first because the lines below query the font database. The family is chosen
    // on the first call and then kept, so a later change of the application font is not followed.
    FontWarmup::wait();
    static const QString family = QFontDatabase::hasFamily("Segoe UI") ? QString("Segoe UI")
                                                                          : QApplication::font().family();
    return family;
}

}  // namespace tovu::app::style
