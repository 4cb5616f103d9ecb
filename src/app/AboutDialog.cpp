#include "app/AboutDialog.h"

#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "app/Appearance.h"

namespace trevasse::app {
namespace {

// The makers' lines. The firm, its address and its numbers are invented: the
// telephone numbers lie in a range set aside for fiction, and the mail domain
// is a reserved example domain.
struct Line {
  const char* name;
  const char* text;
  int left, top, width, height;
  double points;
  bool bold;
  Qt::Alignment alignment;
};

constexpr Qt::Alignment kCentred = Qt::AlignHCenter | Qt::AlignTop;
constexpr Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignTop;

const Line kLines[] = {
    {"lblMaker", "Quelmar", 2400, 120, 2895, 375, 15.75, true, kCentred},
    {"lblLegalForm", "Ltd.", 4560, 240, 1455, 255, 9.75, false, kLeft},
    {"lblAddress", "9 Kettlewick Lane", 2400, 600, 3615, 255, 12, false, kCentred},
    {"lblCity", "Merrowby MB1 4QX", 2400, 840, 3615, 255, 12, false, kCentred},
    {"lblCountry", "United Kingdom", 2400, 1140, 3615, 255, 12, false, kCentred},
    {"lblPhone", "Phone: +44 1632 960418", 2400, 1440, 3615, 255, 12, false, kCentred},
    {"lblFax", "Fax: +44 1632 960419", 2400, 1680, 3615, 255, 12, false, kCentred},
    {"Label1", "Mail: trevasse@quelmar.example", 2400, 2040, 3615, 255, 12, false, kCentred},
};

}  // namespace

AboutDialog::AboutDialog(QWidget& owner)
    : QDialog(&owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("frmAbout"));
  setWindowTitle(QStringLiteral("About Trevasse"));
  setWindowIcon(trevasseIcon());
  setFont(sansFont(8.25));
  setFixedSize(twipsSize(*this, 6240, 3285));

  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("imgLogo"));
  logo->setFrameShape(QFrame::Box);
  logo->setLineWidth(1);
  logo->setGeometry(twipsRect(*this, 120, 120, 2055, 2295));
  logo->setPixmap(trevasseLogo(logo->contentsRect().size()));
  logo->setScaledContents(true);

  // The frame goes in first, so that the lines are drawn over it.
  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("Shape1"));
  frame->setFrameShape(QFrame::Box);
  frame->setFrameShadow(QFrame::Plain);
  frame->setLineWidth(1);
  frame->setGeometry(twipsRect(*this, 2280, 120, 3855, 2295));

  for (const Line& line : kLines) {
    auto* text = new QLabel(QString::fromLatin1(line.text), this);
    text->setObjectName(QString::fromLatin1(line.name));
    text->setFont(serifFont(line.points, line.bold));
    text->setAlignment(line.alignment);
    text->setGeometry(twipsRect(*this, line.left, line.top, line.width, line.height));
  }

  auto* ok = new QPushButton(QStringLiteral("Ok"), this);
  ok->setObjectName(QStringLiteral("cmdOk"));
  ok->setDefault(true);
  ok->setGeometry(twipsRect(*this, 2520, 2640, 1215, 495));
  connect(ok, &QPushButton::clicked, this, [this] { accept(); });

  centreOver(*this, owner);
  ok->setFocus();
}

void AboutDialog::closeEvent(QCloseEvent* event) {
  // There is no close box; a close asked for by the window manager is refused.
  event->ignore();
}

void AboutDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

}  // namespace trevasse::app
