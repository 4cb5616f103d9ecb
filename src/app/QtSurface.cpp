#include "app/QtSurface.h"

#include <QAction>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QStatusBar>
#include <QString>

#include "app/QtMessageBoxes.h"
#include "platform/TextUtil.h"

namespace trevasse::app {
namespace {

void paintNow(QWidget& widget) {
  if (widget.isVisible()) widget.repaint();
}

// About one frame of a display.
constexpr std::chrono::milliseconds kFrame{16};

}  // namespace

std::string QtStatusBar::text() const { return bar_.currentMessage().toStdString(); }

void QtStatusBar::setText(const std::string& text) {
  // Both halves are needed: something else can replace or clear the bar's message, and then the
  // same text must be written again.
  if (text == asked_ && bar_.currentMessage() == shown_) return;
  const QString wanted = QString::fromStdString(platform::escapeForDisplay(text));
  asked_ = text;
  shown_ = wanted;
  if (bar_.currentMessage() == wanted) return;
  bar_.showMessage(wanted);
  const auto now = std::chrono::steady_clock::now();
  // With a paint at 0 ms, a change at 5 ms only sets pending_, while one at 20 ms is painted here
  // and clears it.
  if (now - lastPaint_ < kFrame) {
    pending_ = true;
    return;
  }
  paintNow(bar_);
  lastPaint_ = now;
  pending_ = false;
}

void QtStatusBar::flush() {
  if (!pending_) return;
  paintNow(bar_);
  lastPaint_ = std::chrono::steady_clock::now();
  pending_ = false;
}

void QtSummaryPart::setText(const std::string& text) {
  text_ = text;
  const std::string shown = platform::escapeForDisplay(text);
  const QString whole = QString::fromStdString(shown);
  // The part is as wide as its label may grow: a line wider than that would
  // lose its end at the edge with nothing to say so, so it ends in "…" after
  // the last character that fits instead. The tip keeps the line whole.
  const QMargins margins = label_.contentsMargins();
  const int room = label_.maximumWidth() - margins.left() - margins.right() - 2 * label_.margin();
  label_.setText(label_.fontMetrics().elidedText(whole, Qt::ElideRight, room));
  label_.setToolTip(whole);
  paintNow(label_);
  if (file_) file_->show(shown);
}

bool nobodyWatches() {
  return QGuiApplication::platformName() == QStringLiteral("offscreen") || runsUnattended();
}

bool QtMenuItem::checked() const { return action_.isChecked(); }
void QtMenuItem::setChecked(bool checked) { action_.setChecked(checked); }
bool QtMenuItem::enabled() const { return action_.isEnabled(); }
void QtMenuItem::setEnabled(bool enabled) { action_.setEnabled(enabled); }
std::string QtMenuItem::caption() const { return action_.text().toStdString(); }
void QtMenuItem::setCaption(const std::string& caption) {
  action_.setText(QString::fromStdString(caption));
}

void showFieldText(QLineEdit& field, const std::string& text) {
  field.setText(QString::fromStdString(platform::escapeForDisplay(text)));
  // Show the beginning of a long subject or name, not its end.
  field.setCursorPosition(0);
  paintNow(field);
}

}  // namespace trevasse::app
