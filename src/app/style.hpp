#pragma once
// The window's colours and the few style helpers that apply them.
#include <QString>

class QWidget;
class QPushButton;
class QLabel;
class QBoxLayout;
class QVBoxLayout;

namespace tovu::app {

// The colours a button comes in, white on each: the accent, the slate of settings, red for what
// deletes, dark red for what deletes everywhere, violet for the reset, amber for what runs a held
// command, grey for what backs out.
enum class ButtonTone { Accent, Slate, Danger, DangerAll, Reset, Caution, Quiet };

}  // namespace tovu::app

namespace tovu::app::style {

inline constexpr const char* kBackground = "#1b1f23";
inline constexpr const char* kHeading = "#e6f1ff";
inline constexpr const char* kSecondary = "#94a3b8";
inline constexpr const char* kFieldBackground = "#121519";
inline constexpr const char* kSelection = "#0d7377";
inline constexpr const char* kButton = "#0d7377";

// The stylesheet of a top-level window: backgrounds, fields, lists, buttons of every tone,
// secondary labels.
QString window_sheet();

// The window's sheet colours the button by a property, so the button needs no sheet of its own:
// each widget's own sheet makes the toolkit build and polish a style for it again.
void set_button_tone(QPushButton* button, ButtonTone tone);
// The secondary (grey) text colour, through the window's sheet as well.
void set_secondary(QLabel* label);
// Tab moves on from the read-only text boxes in and under the widget, rather than being caught
// in them. Whatever makes such boxes calls it once they exist.
void pass_tab_on(QWidget* root);
// Field colours with an explicit foreground and background (text areas, lists).
void set_field_colours(QWidget* widget, const char* foreground = kHeading, const char* background = kFieldBackground);

// Adds the widget to the layout with an outer margin of its own: padx on the left and the right,
// top and bottom above and below.
void add_padded(QBoxLayout* layout, QWidget* widget, int padx, int top, int bottom, int stretch = 0,
                Qt::Alignment alignment = {});

// A secondary, left-justified label that wraps within max_width (the meta line, the sync status).
QLabel* secondary_label(const char* name, int max_width);

// A top-to-bottom layout on the widget without margins or spacing: every child brings its own padding.
QVBoxLayout* stacked_layout(QWidget* owner);

// "Segoe UI" when the system has it, otherwise the toolkit's default family.
QString font_family();

}  // namespace tovu::app::style
