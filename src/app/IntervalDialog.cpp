#include "app/IntervalDialog.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/Appearance.h"
#include "app/LeadingNumber.h"

namespace trevasse::app {
namespace {

// The interval field. The dialog opens with the value selected so that
// typing replaces it; a masked QLineEdit, on taking the focus from the
// keyboard, drops that selection and moves to the first blank place, and the
// digits typed then overwrite the old value one by one (Tab, Tab, 2500 gave
// 25005). From the keyboard it selects the whole value instead; a click
// places the cursor as usual and selects nothing.
class IntervalField final : public QLineEdit {
 public:
  explicit IntervalField(QWidget* parent) : QLineEdit(parent) {}

 protected:
  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    switch (event->reason()) {
      case Qt::TabFocusReason:
      case Qt::BacktabFocusReason:
      case Qt::ShortcutFocusReason:
        selectAll();
        break;
      default:
        break;
    }
  }
};

}  // namespace

IntervalDialog::IntervalDialog(QWidget& owner, QTimer& timer, platform::MessageBoxes& boxes)
    : QDialog(&owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      timer_(timer),
      boxes_(boxes),
      field_(new IntervalField(this)),
      ok_(new QPushButton(QStringLiteral("Ok"), this)),
      cancel_(new QPushButton(QStringLiteral("Cancel"), this)) {
  setObjectName(QStringLiteral("frmIntervall"));
  setWindowTitle(QStringLiteral("Set Intervall"));
  setWindowIcon(trevasseIcon());
  setFont(sansFont(8.25));
  setFixedSize(twipsSize(*this, 5310, 1395));

  auto* caption = new QLabel(QStringLiteral("Check for new fax every (milliseconds) :"), this);
  caption->setObjectName(QStringLiteral("Label1"));
  caption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  caption->setGeometry(twipsRect(*this, 120, 120, 2895, 255));

  // Five digit places; nothing but a digit can be typed into them, and an
  // empty place shows as a blank.
  field_->setObjectName(QStringLiteral("edbIntervall"));
  field_->setInputMask(QStringLiteral("00000"));
  field_->setGeometry(twipsRect(*this, 3120, 120, 2055, 255));

  ok_->setObjectName(QStringLiteral("cmdOk"));
  ok_->setDefault(true);
  ok_->setGeometry(twipsRect(*this, 1440, 840, 1215, 375));
  cancel_->setObjectName(QStringLiteral("cmdCancel"));
  cancel_->setGeometry(twipsRect(*this, 2760, 840, 1215, 375));

  setTabOrder(ok_, cancel_);
  setTabOrder(cancel_, field_);

  connect(ok_, &QPushButton::clicked, this, [this] { onOk(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });

  centreOver(*this, owner);
  field_->setText(QString::number(timer_.interval()));
  selectWholeText();
  ok_->setFocus();
}

void IntervalDialog::selectWholeText() {
  field_->setSelection(0, static_cast<int>(field_->text().size()));
}

void IntervalDialog::onOk() {
  const double value = leadingNumber(field_->text().toStdString());
  if (value < 1 || value > 65535) {
    boxes_.show("The interval has to be between 1 and 65535");
    selectWholeText();
    field_->setFocus();
    return;
  }
  // The field holds digits only, so the value is a whole number; setting it
  // restarts the running timer, and the next poll comes one new interval on.
  timer_.setInterval(static_cast<int>(value));
  accept();
}

void IntervalDialog::keyPressEvent(QKeyEvent* event) {
  // No key is bound to "Cancel": Escape does not close the dialog.
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

}  // namespace trevasse::app
