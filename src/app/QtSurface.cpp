#include "app/QtSurface.h"

#include <QAction>
#include <QLineEdit>
#include <QStatusBar>
#include <QString>

namespace trevasse::app {
namespace {

void paintNow(QWidget& widget) {
  if (widget.isVisible()) widget.repaint();
}

}  // namespace

std::string QtStatusBar::SimpleText() const { return bar_.currentMessage().toStdString(); }

void QtStatusBar::SetSimpleText(const std::string& text) {
  bar_.showMessage(QString::fromStdString(text));
  paintNow(bar_);
}

bool QtMenuItem::Checked() const { return action_.isChecked(); }
void QtMenuItem::SetChecked(bool checked) { action_.setChecked(checked); }
bool QtMenuItem::Enabled() const { return action_.isEnabled(); }
void QtMenuItem::SetEnabled(bool enabled) { action_.setEnabled(enabled); }
std::string QtMenuItem::Caption() const { return action_.text().toStdString(); }
void QtMenuItem::SetCaption(const std::string& caption) {
  action_.setText(QString::fromStdString(caption));
}

std::string QtTextField::Text() const { return field_.text().toStdString(); }

void QtTextField::SetText(const std::string& text) {
  field_.setText(QString::fromStdString(text));
  // Show the beginning of a long subject or name, not its end.
  field_.setCursorPosition(0);
  paintNow(field_);
}

}  // namespace trevasse::app
