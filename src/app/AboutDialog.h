#pragma once

#include <QDialog>

namespace trevasse::app {

// "About Trevasse": the product's picture and its makers' address. Only its
// "Ok" button closes it.
class AboutDialog final : public QDialog {
 public:
  explicit AboutDialog(QWidget& owner);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace trevasse::app
