#pragma once

#include <QDialog>

#include "platform/MessageBoxes.h"

class QLineEdit;
class QPushButton;
class QTimer;

namespace trevasse::app {

// "Set Intervall": shows the polling interval and lets the user change it.
// "Ok" applies a value from 1 to 65535 to the timer at once; the settings
// file gets it only at shut-down.
class IntervalDialog final : public QDialog {
 public:
  IntervalDialog(QWidget& owner, QTimer& timer, platform::MessageBoxes& boxes);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void onOk();
  void selectWholeText();

  QTimer& timer_;
  platform::MessageBoxes& boxes_;
  QLineEdit* field_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace trevasse::app
