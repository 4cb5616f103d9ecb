#include "app/QtMessageBoxes.h"

#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QString>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "platform/Log.h"

namespace trevasse::app {
namespace {

constexpr const char* kTitle = "Trevasse";

void showModalBox(const std::string& text, const std::string& reason) {
  QWidget* owner = QApplication::activeModalWidget();
  if (owner == nullptr) owner = QApplication::activeWindow();
  QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kTitle), QString::fromStdString(text),
                  QMessageBox::Ok, owner);
  box.setObjectName(QStringLiteral("messageBox"));
  // The texts are the program's own plain sentences, never markup, even
  // when a part of them (an error text) came from outside.
  box.setTextFormat(Qt::PlainText);
  if (!reason.empty()) {
    box.setInformativeText(QString::fromStdString(reason));
    // The box's text format does not reach the reason's label, which would
    // guess from the text; a reason that looks like markup (an error text a
    // server wrote) must still show as it stands.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
      label->setTextFormat(Qt::PlainText);
    }
  }
  box.exec();
}

}  // namespace

void exitAtOnce(int status) { ::_exit(status); }

bool runsUnattended() {
  const char* value = std::getenv("TREVASSE_UNATTENDED");
  return value != nullptr && std::string_view(value) == "1";
}

QtMessageBoxes::QtMessageBoxes(Terminator terminate, bool unattended)
    : terminate_(std::move(terminate)), unattended_(unattended) {}

void QtMessageBoxes::show(const std::string& text, const std::string& reason) {
  platform::logLine("box: " + platform::boxLine(text, reason));
  if (!unattended_) showModalBox(text, reason);
}

void QtMessageBoxes::fatal(const std::string& text, const std::string& reason) {
  platform::logLine(platform::boxLine(text, reason));
  if (!unattended_) showModalBox(text, reason);
  terminate_(1);
  // A terminator that returned has broken its contract; the program still
  // must not go on.
  std::abort();
}

void closeOpenBox() {
  if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
}

void runGuarded(platform::MessageBoxes& boxes, const std::function<void()>& work) {
  try {
    work();
  } catch (const ProgramEnd&) {
    throw;
  } catch (const std::exception& error) {
    boxes.fatal(error.what());
  } catch (...) {
    boxes.fatal("trevasse: unexpected error: an exception of unknown type");
  }
}

}  // namespace trevasse::app
