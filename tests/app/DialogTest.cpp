#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "WindowFixture.h"
#include "app/Appearance.h"

namespace trevasse::app::testing {
namespace {

using ::testing::HasSubstr;
using trevasse::testing::namedChild;

constexpr const char* kRangeMessage = "The interval has to be between 1 and 65535";

using DialogTest = WindowTest;

TEST_F(DialogTest, TheIntervalDialogOpensOnTheIntervalSelectedAndEnterKeepsIt) {
  start(kScanOnly);
  bool answered = false;
  whenModalShows([&](QWidget& dialog) {
    answered = true;
    EXPECT_EQ(dialog.objectName(), "frmIntervall");
    EXPECT_EQ(dialog.windowTitle(), "Set Intervall");
    EXPECT_EQ(dialog.size(), twipsSize(dialog, 5310, 1395));
    EXPECT_FALSE(dialog.windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(namedChild<QLabel>(dialog, "Label1").text(),
              "Check for new fax every (milliseconds) :");
    auto& field = namedChild<QLineEdit>(dialog, "edbIntervall");
    EXPECT_EQ(field.text(), "4000");
    EXPECT_EQ(field.selectionStart(), 0);
    EXPECT_EQ(field.selectedText(), "4000");
    auto& ok = namedChild<QPushButton>(dialog, "cmdOk");
    EXPECT_EQ(ok.text(), "Ok");
    EXPECT_TRUE(ok.isDefault());
    EXPECT_EQ(namedChild<QPushButton>(dialog, "cmdCancel").text(), "Cancel");
    EXPECT_EQ(dialog.focusWidget(), &ok);
    // The tab order runs Ok, Cancel, the field, and back to Ok.
    std::vector<QWidget*> order;
    for (int i = 0; i < 3; ++i) {
      QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
      order.push_back(dialog.focusWidget());
    }
    EXPECT_EQ(order, (std::vector<QWidget*>{&namedChild(dialog, "cmdCancel"), &field, &ok}));
    QTest::keyClick(dialog.focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
  });
  action("mnuTimer").trigger();
  EXPECT_TRUE(answered);
  EXPECT_EQ(timer().interval(), 4000);
  EXPECT_TRUE(timer().isActive());
}

TEST_F(DialogTest, OkAppliesATypedIntervalFrom1To65535AndRefusesAnyOther) {
  struct Case {
    const char* typed{};
    const char* shown{};  // what the five digit places took of it
    int interval{};       // 0: refused
  };
  for (const Case& c : std::vector<Case>{{.typed = "65535", .shown = "65535", .interval = 65535},
                                         {.typed = "1", .shown = "1", .interval = 1},
                                         {.typed = "2500", .shown = "2500", .interval = 2500},
                                         {.typed = "4a2", .shown = "42", .interval = 42},
                                         {.typed = "1234567", .shown = "12345", .interval = 12345},
                                         {.typed = "65536", .shown = "65536", .interval = 0},
                                         {.typed = "99999", .shown = "99999", .interval = 0},
                                         {.typed = "0", .shown = "0", .interval = 0},
                                         {.typed = "", .shown = "", .interval = 0}}) {
    SCOPED_TRACE(std::string("typed ") + c.typed);
    start(kScanOnly);
    std::vector<SeenBox> seen;
    whenModalShows([&](QWidget& dialog) {
      auto& field = namedChild<QLineEdit>(dialog, "edbIntervall");
      field.clear();
      QTest::keyClicks(&field, QString::fromLatin1(c.typed));
      EXPECT_EQ(field.text(), c.shown);
      if (c.interval == 0) pressOkOnNextBox(seen, &dialog);
      // Enter in the field presses the default button.
      QTest::keyClick(&field, Qt::Key_Return);
      if (c.interval != 0) {
        EXPECT_FALSE(dialog.isVisible());
        return;
      }
      // Refused: the dialog stays open with the text selected again for
      // correction.
      EXPECT_TRUE(dialog.isVisible());
      EXPECT_EQ(field.selectedText(), field.text());
      EXPECT_EQ(dialog.focusWidget(), &field);
      namedChild<QPushButton>(dialog, "cmdCancel").click();
    });
    action("mnuTimer").trigger();
    if (c.interval == 0) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].text, kRangeMessage);
      EXPECT_EQ(seen[0].title, "Trevasse");
      EXPECT_EQ(timer().interval(), 4000);
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(timer().interval(), c.interval);
    }
    EXPECT_EQ(unloadedCalls, 0);  // a refused value is not fatal
  }
}

// As a person does it: Tab, Tab to the field, type the new value, Enter. The
// typed digits replace the value shown; they are not written over it.
TEST_F(DialogTest, AValueTypedAfterTabbingToTheFieldReplacesTheOneShown) {
  start(kScanOnly);
  whenModalShows([&](QWidget& dialog) {
    auto& field = namedChild<QLineEdit>(dialog, "edbIntervall");
    QTest::keyClick(&dialog, Qt::Key_Tab);
    QTest::keyClick(&dialog, Qt::Key_Tab);
    ASSERT_EQ(dialog.focusWidget(), &field);
    QTest::keyClicks(dialog.focusWidget(), QStringLiteral("2500"));
    QTest::keyClick(dialog.focusWidget(), Qt::Key_Return);
  });
  action("mnuTimer").trigger();
  EXPECT_EQ(timer().interval(), 2500);
}

// The offscreen platform hands out no focus events of its own when Tab moves
// the focus, so the test above passes even where the field would lose its
// selection. Here the field gets the focus events a desktop gives it: from
// the keyboard it keeps the whole value selected and typing replaces it; a
// click only places the cursor.
TEST_F(DialogTest, TheFieldSelectsItsValueWhenTheKeyboardGivesItTheFocus) {
  start(kScanOnly);
  whenModalShows([&](QWidget& dialog) {
    auto& field = namedChild<QLineEdit>(dialog, "edbIntervall");
    for (const Qt::FocusReason reason : {Qt::TabFocusReason, Qt::BacktabFocusReason}) {
      field.deselect();
      QFocusEvent focusOut(QEvent::FocusOut, Qt::OtherFocusReason);
      QApplication::sendEvent(&field, &focusOut);
      QFocusEvent focusIn(QEvent::FocusIn, reason);
      QApplication::sendEvent(&field, &focusIn);
      EXPECT_EQ(field.selectedText().trimmed(), "4000") << reason;
    }
    QTest::mouseClick(&field, Qt::LeftButton, {}, QPoint(2, field.height() / 2));
    EXPECT_EQ(field.selectedText(), "") << "a click selects nothing";
    field.selectAll();
    QFocusEvent focusIn(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(&field, &focusIn);
    QTest::keyClicks(&field, QStringLiteral("2500"));
    QTest::keyClick(&field, Qt::Key_Return);
  });
  action("mnuTimer").trigger();
  EXPECT_EQ(timer().interval(), 2500);
}

TEST_F(DialogTest, ANewIntervalReachesTheFileOnlyAtExit) {
  start(kScanOnly);
  whenModalShows([&](QWidget& dialog) {
    auto& field = namedChild<QLineEdit>(dialog, "edbIntervall");
    field.clear();
    QTest::keyClicks(&field, "2500");
    namedChild<QPushButton>(dialog, "cmdOk").click();
  });
  action("mnuTimer").trigger();
  EXPECT_EQ(timer().interval(), 2500);
  EXPECT_TRUE(timer().isActive());
  EXPECT_EQ(settingsText(), kScanOnly);
  window->close();
  EXPECT_THAT(settingsText(), HasSubstr("Interval= 2500\n"));
}

TEST_F(DialogTest, CancelAndTheCloseBoxLeaveTheIntervalAndEscapeDoesNothing) {
  for (const bool closeBox : {false, true}) {
    SCOPED_TRACE(closeBox ? "close box" : "Cancel");
    start(kScanOnly);
    whenModalShows([&](QWidget& dialog) {
      auto& field = namedChild<QLineEdit>(dialog, "edbIntervall");
      field.clear();
      QTest::keyClicks(&field, "1234");
      QTest::keyClick(&field, Qt::Key_Escape);
      EXPECT_TRUE(dialog.isVisible());
      if (closeBox) {
        dialog.close();
      } else {
        namedChild<QPushButton>(dialog, "cmdCancel").click();
      }
    });
    action("mnuTimer").trigger();
    EXPECT_EQ(timer().interval(), 4000);
  }
}

TEST_F(DialogTest, DialogsAreCentredOverTheWindowAndKeptAtTheScreensOrigin) {
  struct Case {
    const char* menu{};
    QPoint windowAt{};
    bool clamped{};
  };
  for (const Case& c :
       std::vector<Case>{{.menu = "mnuTimer", .windowAt = {300, 200}, .clamped = false},
                         {.menu = "mnuAbout", .windowAt = {300, 200}, .clamped = false},
                         {.menu = "mnuTimer", .windowAt = {-2000, -1500}, .clamped = true},
                         {.menu = "mnuAbout", .windowAt = {-2000, -1500}, .clamped = true}}) {
    SCOPED_TRACE(std::string(c.menu) + (c.clamped ? " clamped" : " centred"));
    start(kScanOnly);
    window->move(c.windowAt);
    QPoint dialogAt;
    QSize dialogSize;
    whenModalShows([&](QWidget& dialog) {
      dialogAt = dialog.frameGeometry().topLeft();
      dialogSize = dialog.frameGeometry().size();
      namedChild<QPushButton>(dialog, "cmdOk").click();
    });
    action(c.menu).trigger();
    const QRect outer = window->frameGeometry();
    if (c.clamped) {
      EXPECT_EQ(dialogAt, QPoint(0, 0));
    } else {
      EXPECT_NEAR(dialogAt.x(), outer.x() + (outer.width() - dialogSize.width()) / 2.0, 1);
      EXPECT_NEAR(dialogAt.y(), outer.y() + (outer.height() - dialogSize.height()) / 2.0, 1);
    }
  }
}

TEST_F(DialogTest, TheAboutBoxNamesTheMakersAndOnlyItsButtonClosesIt) {
  start(kScanOnly);
  bool answered = false;
  whenModalShows([&](QWidget& dialog) {
    answered = true;
    EXPECT_EQ(dialog.objectName(), "frmAbout");
    EXPECT_EQ(dialog.windowTitle(), "About Trevasse");
    EXPECT_EQ(dialog.size(), twipsSize(dialog, 6240, 3285));
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    for (const char* line : {"lblMaker", "lblLegalForm", "lblAddress", "lblCity", "lblCountry",
                             "lblPhone", "lblFax", "Label1"}) {
      EXPECT_FALSE(namedChild<QLabel>(dialog, line).text().isEmpty()) << line;
    }
    const QFont maker = namedChild<QLabel>(dialog, "lblMaker").font();
    EXPECT_EQ(maker.families().value(0), "Times New Roman");
    EXPECT_DOUBLE_EQ(maker.pointSizeF(), 15.75);
    EXPECT_TRUE(maker.bold());
    EXPECT_DOUBLE_EQ(namedChild<QLabel>(dialog, "lblAddress").font().pointSizeF(), 12);
    EXPECT_FALSE(namedChild<QLabel>(dialog, "imgLogo").pixmap().isNull());

    dialog.close();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    auto& ok = namedChild<QPushButton>(dialog, "cmdOk");
    EXPECT_TRUE(ok.isDefault());
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
  });
  action("mnuAbout").trigger();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace trevasse::app::testing
