// "Set Target" on the assembled station: the real mail store reads a vCard
// address book, the real dialog shows it, and the choice becomes the forward
// item's caption and the addressees of every forwarded copy, which the
// profile's Maildir transport delivers into a folder the test reads; after a
// restart the stored names do the same.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QListWidget>
#include <QTest>

#include "WindowFixture.h"
#include "app/AddressBookDialog.h"
#include "app/Station.h"
#include "support/RunningStation.h"
#include "support/StationFiles.h"
#include "support/TempDir.h"
#include "support/mail/IncomingMail.h"

namespace trevasse::app::testing {
namespace {

using trevasse::testing::profilesIni;
using trevasse::testing::RunningStation;
using trevasse::testing::TestMaildir;
using trevasse::testing::trevasseIni;
using trevasse::testing::vCards;

class AddressBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "settings" / "Trevasse.ini", trevasseIni({.print = false}));
    writeFile(dir / "settings" / "profiles.ini",
              profilesIni({.store = "maildir:" + (dir / "Maildir").string(),
                           .transport = "maildir:" + (dir / "Delivered").string(),
                           .addressBook = dir / "contacts.vcf"}));
    writeFile(dir / "contacts.vcf", vCards({{"Ann Example", "ann@example.com"},
                                            {"Cy Other", "cy@example.com"},
                                            {"Bob Example", "bob@example.com"}}));
  }

  std::unique_ptr<RunningStation> startStation() {
    return std::make_unique<RunningStation>(
        boxes, Station::Folders{dir / "settings", dir / "attachments", dir / "journal"});
  }

  // Switches forwarding on where it is off, lets a fax come in and one tick
  // handle it, and gives the copies of it that the transport delivered.
  std::vector<std::string> copiesOfAFax(RunningStation& station, const std::string& subject) {
    QAction& forward = station.action("mnuFoward");
    if (!forward.isChecked()) forward.trigger();
    const std::string fax = inbox.deliver(trevasse::testing::internetForm(
        trevasse::testing::faxFromGateway(subject, {{"note.txt", "text/plain", "A note.\n"}})));
    station.tick();
    EXPECT_TRUE(inbox.seen(fax)) << subject;
    std::vector<std::string> copies;
    for (const auto& file : delivered.files()) {
      const std::string copy = readFile(file);
      if (copy.find("Subject: " + subject) != std::string::npos) copies.push_back(copy);
    }
    return copies;
  }

  // Whether a copy is addressed to Ann and Bob and to nobody else of the book.
  static bool toAnnAndBobOnly(const std::string& copy) {
    return copy.find("ann@example.com") != std::string::npos &&
           copy.find("bob@example.com") != std::string::npos &&
           copy.find("cy@example.com") == std::string::npos;
  }

  // Chooses the rows of the next address-book dialog with the keyboard and
  // presses Enter, or Escape when `rows` is empty and `cancel` is set.
  void answerAddressBook(std::vector<int> rows, bool cancel = false) {
    whenModalShows([this, rows, cancel](QWidget& dialog) {
      seenTitle = dialog.windowTitle().toStdString();
      auto* list = dialog.findChild<QListWidget*>(QStringLiteral("lstEntries"));
      ASSERT_NE(list, nullptr);
      for (int row = 0; row < list->count(); ++row)
        seenEntries.push_back(list->item(row)->text().toStdString());
      int at = 0;
      for (int row : rows) {
        for (; at < row; ++at) QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Space);
      }
      QTest::keyClick(&dialog, cancel ? Qt::Key_Escape : Qt::Key_Return);
    });
  }

  TempDir dir;
  TestMaildir inbox{dir / "Maildir"};
  TestMaildir delivered{dir / "Delivered"};
  QtMessageBoxes boxes{[](int status) { throw ProgramEnd{status}; }};
  std::string seenTitle;
  std::vector<std::string> seenEntries;
};

TEST_F(AddressBookTest, TheChosenEntriesNameTheForwardItemAndSurviveARestart) {
  auto station = startStation();
  station->tick();  // the first tick logs on

  answerAddressBook({0, 2});
  station->action("mnuTarget").trigger();

  EXPECT_EQ(seenTitle, "Select Target for forwarding");
  EXPECT_EQ(seenEntries,
            (std::vector<std::string>{"Ann Example <ann@example.com>", "Cy Other <cy@example.com>",
                                      "Bob Example <bob@example.com>"}));
  QAction& forward = station->action("mnuFoward");
  EXPECT_EQ(forward.text().toStdString(), "Forward to Ann Example, Bob Example");
  EXPECT_TRUE(forward.isEnabled());
  EXPECT_FALSE(forward.isChecked());

  // A fax forwarded now goes to the chosen entries, each by its address.
  const std::vector<std::string> copies = copiesOfAFax(*station, "Order 1 by fax");
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_TRUE(toAnnAndBobOnly(copies[0])) << copies[0];

  station->unload();
  station.reset();
  EXPECT_NE(readFile(dir / "settings" / "Trevasse.ini").find("Name=Ann Example, Bob Example\n"),
            std::string::npos);

  auto restarted = startStation();
  EXPECT_EQ(restarted->action("mnuFoward").text().toStdString(),
            "Forward to Ann Example, Bob Example");
  EXPECT_TRUE(restarted->action("mnuFoward").isEnabled());
  EXPECT_TRUE(restarted->action("mnuFoward").isChecked());
  // The stored names alone reach the same two entries.
  const std::vector<std::string> afterRestart = copiesOfAFax(*restarted, "Order 2 by fax");
  ASSERT_EQ(afterRestart.size(), 1U);
  EXPECT_TRUE(toAnnAndBobOnly(afterRestart[0])) << afterRestart[0];
  restarted->unload();
}

TEST_F(AddressBookTest, CancellingChangesNothingAndAnEmptyChoiceSwitchesForwardingOff) {
  writeFile(dir / "settings" / "Trevasse.ini",
            trevasseIni({.print = false, .forward = true, .names = "Zed"}));
  auto station = startStation();
  station->tick();
  QAction& forward = station->action("mnuFoward");

  answerAddressBook({0}, /*cancel=*/true);
  station->action("mnuTarget").trigger();
  EXPECT_EQ(forward.text().toStdString(), "Forward to Zed");
  EXPECT_TRUE(forward.isChecked());
  EXPECT_TRUE(forward.isEnabled());

  answerAddressBook({});
  station->action("mnuTarget").trigger();
  EXPECT_EQ(forward.text().toStdString(), "Forward to");
  EXPECT_FALSE(forward.isChecked());
  EXPECT_FALSE(forward.isEnabled());
  // With forwarding off no copy of a new fax goes out.
  inbox.deliver(trevasse::testing::internetForm(trevasse::testing::faxFromGateway(
      "Order 3 by fax", {{"note.txt", "text/plain", "A note.\n"}})));
  station->tick();
  EXPECT_TRUE(delivered.files().empty());
  station->unload();
}

TEST_F(AddressBookTest, AClickBeforeTheFirstTickDoesNothing) {
  auto station = startStation();
  bool dialogShown = false;
  whenModalShows([&](QWidget& dialog) {
    dialogShown = true;
    dialog.close();
  });
  station->action("mnuTarget").trigger();
  EXPECT_EQ(station->action("mnuFoward").text().toStdString(), "&Forwart to");
  EXPECT_FALSE(station->station().config().targets.chosen);
  // Nothing may stay scheduled for the next test.
  QApplication::processEvents();
  QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr) modal->close();
  EXPECT_FALSE(dialogShown);
  station->unload();
}

}  // namespace
}  // namespace trevasse::app::testing
