// "Set Target" on the assembled station: the real mail store reads a vCard
// address book, the real dialog shows it, and the choice becomes the forward
// item's caption, the forward list, and after a restart the stored names.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QListWidget>
#include <QTest>

#include "app/AddressBookDialog.h"
#include "app/Station.h"
#include "support/TempDir.h"
#include "WindowFixture.h"

namespace trevasse::app::testing {
namespace {

class AddressBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "Maildir" / "new");
    std::filesystem::create_directories(dir / "Maildir" / "cur");
    std::filesystem::create_directories(dir / "Maildir" / "tmp");
    writeFile(dir / "settings" / "Trevasse.ini", "[Scan]\nMethod=EMAIL\nParam=FAX\n[Settings]\nInterval= 65535\n");
    writeFile(dir / "settings" / "profiles.ini",
              "[Profiles]\nDefault=Local\n[Local]\n"
              "Store=maildir:" + (dir / "Maildir").string() + "\n"
              "Transport=maildir:" + (dir / "Delivered").string() + "\n"
              "From=Fax station <fax@example.com>\n"
              "AddressBook=" + (dir / "contacts.vcf").string() + "\n");
    writeFile(dir / "contacts.vcf",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Example\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n"
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cy Other\r\nEMAIL:cy@example.com\r\nEND:VCARD\r\n"
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Example\r\nEMAIL:bob@example.com\r\nEND:VCARD\r\n");
  }

  std::unique_ptr<Station> startStation() {
    auto station = std::make_unique<Station>(
        boxes, Station::Folders{dir / "settings", dir / "attachments", dir / "journal"});
    station->window().load();
    station->window().show();
    return station;
  }

  static QAction& action(Station& station, const char* name) {
    return *station.window().findChild<QAction*>(QString::fromLatin1(name));
  }

  // Chooses the rows of the next address-book dialog with the keyboard and
  // presses Enter, or Escape when `rows` is empty and `cancel` is set.
  void answerAddressBook(std::vector<int> rows, bool cancel = false) {
    whenModalShows([this, rows, cancel](QWidget& dialog) {
      seenTitle = dialog.windowTitle().toStdString();
      auto* list = dialog.findChild<QListWidget*>(QStringLiteral("lstEntries"));
      ASSERT_NE(list, nullptr);
      for (int row = 0; row < list->count(); ++row) seenEntries.push_back(list->item(row)->text().toStdString());
      int at = 0;
      for (int row : rows) {
        for (; at < row; ++at) QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Space);
      }
      QTest::keyClick(&dialog, cancel ? Qt::Key_Escape : Qt::Key_Return);
    });
  }

  TempDir dir;
  QtMessageBoxes boxes{[](int status) { throw ProgramEnd{status}; }};
  std::string seenTitle;
  std::vector<std::string> seenEntries;
};

TEST_F(AddressBookTest, TheChosenEntriesNameTheForwardItemAndSurviveARestart) {
  auto station = startStation();
  station->window().onTick();  // the first tick logs on

  answerAddressBook({0, 2});
  action(*station, "mnuTarget").trigger();

  EXPECT_EQ(seenTitle, "Select Target for forwarding");
  EXPECT_EQ(seenEntries, (std::vector<std::string>{"Ann Example <ann@example.com>",
                                                   "Cy Other <cy@example.com>",
                                                   "Bob Example <bob@example.com>"}));
  QAction& forward = action(*station, "mnuFoward");
  EXPECT_EQ(forward.text().toStdString(), "Forward to Ann Example, Bob Example");
  EXPECT_TRUE(forward.isEnabled());
  EXPECT_FALSE(forward.isChecked());
  // The forward list holds the chosen entries, each an ordinary address.
  const auto& list = station->config().targets.chosen;
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count(), 2);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Ann Example", "ann@example.com"},
                                                                     {"Bob Example", "bob@example.com"}};
  for (int i = 1; i <= 2; ++i) {
    const auto entry = list->item(i)->addressEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name(), expected[static_cast<std::size_t>(i - 1)].first);
    EXPECT_EQ(entry->type() + ":" + entry->address(), "SMTP:" + expected[static_cast<std::size_t>(i - 1)].second);
  }

  station->window().unload();
  station.reset();
  EXPECT_NE(readFile(dir / "settings" / "Trevasse.ini").find("Name=Ann Example, Bob Example\n"), std::string::npos);

  auto restarted = startStation();
  EXPECT_EQ(action(*restarted, "mnuFoward").text().toStdString(), "Forward to Ann Example, Bob Example");
  EXPECT_TRUE(action(*restarted, "mnuFoward").isEnabled());
  EXPECT_EQ(restarted->config().targets.names,
            (std::vector<std::string>{"Ann Example", "Bob Example"}));
  EXPECT_FALSE(restarted->config().targets.chosen);
  restarted->window().unload();
}

TEST_F(AddressBookTest, CancellingChangesNothingAndAnEmptyChoiceSwitchesForwardingOff) {
  writeFile(dir / "settings" / "Trevasse.ini",
            "[Scan]\nMethod=EMAIL\nParam=FAX\n[Settings]\nInterval= 65535\nName=Zed\nForward=True\n");
  auto station = startStation();
  station->window().onTick();
  QAction& forward = action(*station, "mnuFoward");

  answerAddressBook({0}, /*cancel=*/true);
  action(*station, "mnuTarget").trigger();
  EXPECT_EQ(forward.text().toStdString(), "Forward to Zed");
  EXPECT_TRUE(forward.isChecked());
  EXPECT_TRUE(forward.isEnabled());
  EXPECT_EQ(station->config().targets.names, std::vector<std::string>{"Zed"});
  EXPECT_FALSE(station->config().targets.chosen);

  answerAddressBook({});
  action(*station, "mnuTarget").trigger();
  EXPECT_EQ(forward.text().toStdString(), "Forward to");
  EXPECT_FALSE(forward.isChecked());
  EXPECT_FALSE(forward.isEnabled());
  ASSERT_TRUE(station->config().targets.chosen);
  EXPECT_EQ(station->config().targets.chosen->count(), 0);
  station->window().unload();
}

TEST_F(AddressBookTest, AClickBeforeTheFirstTickDoesNothing) {
  auto station = startStation();
  bool dialogShown = false;
  whenModalShows([&](QWidget& dialog) {
    dialogShown = true;
    dialog.close();
  });
  action(*station, "mnuTarget").trigger();
  EXPECT_EQ(action(*station, "mnuFoward").text().toStdString(), "&Forwart to");
  EXPECT_FALSE(station->config().targets.chosen);
  // Nothing may stay scheduled for the next test.
  QApplication::processEvents();
  QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr) modal->close();
  EXPECT_FALSE(dialogShown);
  station->window().unload();
}

}  // namespace
}  // namespace trevasse::app::testing
