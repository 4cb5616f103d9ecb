/*
 * Runs a real main window through loads, ticks, menu choices, file edits and closes, and checks
 * the widgets, the log, the settings file and the fake message side afterwards. A test writes an
 * ini through start() or make(), sets hooks on `side`, then calls onTick() or close() directly;
 * timers and posted work run only where a test turns an event loop. A modal box blocks its caller,
 * so its answer has to be queued before the call that opens it. Standard error is caught from the
 * point where a capture is built until its text() is asked for, which places each capture around
 * the step under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusTipEvent>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "WindowFixture.h"
#include "app/Appearance.h"
#include "app/ShutdownSignals.h"
#include "model/MessagingError.h"
#include "platform/StatusFile.h"
#include "support/Replacements.h"

namespace trevasse::app::testing {
namespace {

using ::testing::HasSubstr;

// --- Start-up and shut-down -------------------------------------------------

TEST_F(WindowTest, OnlyAScanSectionStartsInTheDesignStateAndLeavesTheFileAsItIs) {
  // The comments and the unknown key Extra are there to show up any rewrite: a file put together
  // again from the known settings alone would lose them.
  const std::string ini =
      "; the station's settings\n" + kScanOnly + "; kept as it stands\nExtra=1\n";
  start(ini);

  EXPECT_FALSE(action("mnuPrint").isChecked());
  EXPECT_FALSE(action("mnuPrintAllMail").isChecked());
  EXPECT_FALSE(action("mnuFoward").isChecked());
  EXPECT_FALSE(action("mnuFoward").isEnabled());
  EXPECT_EQ(action("mnuFoward").text(), "&Forwart to");
  // With no Interval key the timer keeps the 4000 ms it is designed with.
  EXPECT_EQ(timer().interval(), 4000);
  EXPECT_TRUE(timer().isActive());
  EXPECT_EQ(config.scanRule.method, "EMAIL");
  EXPECT_EQ(config.scanRule.param, "FAX");
  EXPECT_EQ(config.profile, std::nullopt);
  EXPECT_TRUE(config.targets.names.empty());
  EXPECT_EQ(statusText(), "");
  EXPECT_EQ(child<QLineEdit>("txtFrom").text(), "");

  // close() is true when the window accepts the close event; the unload, with its call of the
  // unloaded handler, has run by the time it returns.
  EXPECT_TRUE(window->close());
  EXPECT_EQ(settingsText(), ini) << "nothing was changed in the window";
  EXPECT_EQ(unloadedCalls, 1);
  EXPECT_FALSE(timer().isActive());
  // Closed before the first tick: the messaging side was never touched.
  EXPECT_EQ(side.creations, 0);
}

// The shut-down stores the settings changed during the run in one rewrite of
// the file, so that it goes to disk once.
TEST_F(WindowTest, TheShutDownWritesTheSettingsInOneRewrite) {
  // Print is in the file and AllMail is not, so one change has a line to replace and the other has
  // to add one.
  start(kScanOnly + "[Settings]\nName=Alice, Bob\nPrint=False\n");
  action("mnuPrint").trigger();
  action("mnuPrintAllMail").trigger();
  // Built after start(), whose writeFile() puts the ini in place, so that the fixture's own write
  // is not among those counted.
  trevasse::testing::Replacements rewrites(settingsPath());

  ASSERT_TRUE(window->close());
  EXPECT_EQ(rewrites.count(), 1);
  // Print is replaced on its own line, while AllMail, which had none, goes in at the end of
  // [Settings].
  EXPECT_EQ(settingsText(), kScanOnly + "[Settings]\nName=Alice, Bob\nPrint=True\nAllMail=True\n");
  EXPECT_TRUE(settingsFile.allWritten());
}

TEST_F(WindowTest, StoredSettingsAreAppliedAndTheWrittenKeysReplacedInPlace) {
  // The values are spelt unevenly on purpose: true and FALSE are taken whatever their case, yes is
  // no True, and the interval has a space before its digits.
  start(kScanOnly +
        "[Settings]\nName=Alice, Bob\nPrint=true\nAllMail=FALSE\nForward=yes\n"
        "Interval= 2500\n; the office profile\nProfile=Office\n");

  EXPECT_EQ(action("mnuFoward").text(), "Forward to Alice, Bob");
  EXPECT_TRUE(action("mnuFoward").isEnabled());
  // Forward=yes reads as off, yet the item is enabled, because enabling depends on the names and
  // not on the Forward value.
  EXPECT_FALSE(action("mnuFoward").isChecked());
  EXPECT_TRUE(action("mnuPrint").isChecked());
  EXPECT_FALSE(action("mnuPrintAllMail").isChecked());
  EXPECT_EQ(timer().interval(), 2500);
  EXPECT_EQ(config.targets.names, (std::vector<std::string>{"Alice", "Bob"}));
  EXPECT_EQ(config.profile, "Office");

  action("mnuPrint").trigger();
  // Set on the QTimer itself, past the window's own methods: the unload takes the interval to
  // store from the timer.
  timer().setInterval(3000);
  window->close();
  // The space in "Interval= 3000" is the file's own, and so is the comment above Profile;
  // AllMail=FALSE and Forward=yes were not changed, so they keep their spelling.
  EXPECT_EQ(settingsText(), kScanOnly +
                                "[Settings]\nName=Alice, Bob\nPrint=False\nAllMail=FALSE\n"
                                "Forward=yes\nInterval= 3000\n; the office profile\n"
                                "Profile=Office\n");
}

// Whoever edits Trevasse.ini while the station runs keeps the edit: at exit
// only what was changed in the window goes back, and where both changed one
// key, the window's change wins. Each key taken from the file is told.
TEST_F(WindowTest, EditsMadeToTheFileWhileTheStationRunsAreKeptAndTheWindowsChangesWritten) {
  start(kScanOnly +
        "[Settings]\nPrint=True\nAllMail=True\nForward=False\nInterval= 4000\nName=Ann\n");
  action("mnuPrint").trigger();   // the window's change alone
  // Forward goes from False to True here and from False to no in the file below, which makes it
  // the one key with two rival changes.
  action("mnuFoward").trigger();  // changed in the window and in the file
  // Against what the window loaded, this edit changes AllMail, Interval and the wording of
  // Forward, and adds a comment; Print and Name stay the same.
  writeFile(settingsPath(), kScanOnly +
                                "[Settings]\n; edited by hand\nPrint=True\nAllMail=False\n"
                                "Forward=no\nInterval=8000\nName=Ann\n");

  // Starts after the load, so that the count of lines below takes in what the shut-down writes and
  // nothing from the start.
  StandardErrorCapture standardError;
  ASSERT_TRUE(window->close());
  // Three versions are merged: what was loaded, what the window holds and what the file says now.
  // Print differs in the window alone and becomes False; AllMail and Interval differ in the file
  // alone and stay; Forward differs in both and takes the window's True.
  EXPECT_EQ(settingsText(), kScanOnly +
                                "[Settings]\n; edited by hand\nPrint=False\nAllMail=False\n"
                                "Forward=True\nInterval=8000\nName=Ann\n");
  const std::string path = settingsPath().string();
  const std::string log = standardError.text();
  EXPECT_THAT(log, HasSubstr("stop: " + path +
                             ": kept AllMail=False, edited in the file while the station ran\n"));
  EXPECT_THAT(log, HasSubstr("stop: " + path +
                             ": kept Interval=8000, edited in the file while the station ran\n"));
  EXPECT_THAT(log, HasSubstr("stop: " + path +
                             ": Forward=True from the window replaces Forward=no, edited in the "
                             "file while the station ran\n"));
  // One line each for AllMail, Interval and Forward. Print gets none, since nobody edited it in
  // the file, and neither does the added comment.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// SIGHUP reads the file again: what was edited in it is taken at once and
// told; what the window changed meanwhile and the file did not stays as the
// window has it, and is still written at the shut-down.
TEST_F(WindowTest, ReadingTheFileAgainTakesItsEditsAndKeepsTheWindowsChanges) {
  start(kScanOnly +
        "[Settings]\nPrint=True\nAllMail=False\nForward=False\nInterval= 4000\nName=Ann\n");
  // Turns Print off, while the file goes on saying True, the value it had at the load.
  action("mnuPrint").trigger();  // the window's change, not made in the file
  // AllMail, Interval and Name are edited; Print and Forward are written just as the window first
  // read them.
  writeFile(settingsPath(), kScanOnly +
                                "[Settings]\nPrint=True\nAllMail=True\nForward=False\n"
                                "Interval=8000\nName=Ann, Bob\n");

  StandardErrorCapture standardError;
  window->reloadSettings();
  EXPECT_EQ(timer().interval(), 8000);
  EXPECT_TRUE(action("mnuPrintAllMail").isChecked());
  // Print=True in the file is not an edit, since it equals what was loaded. Taking it over merely
  // because it differs from the window would undo the user's choice.
  EXPECT_FALSE(action("mnuPrint").isChecked()) << "the window's own change stays";
  EXPECT_EQ(config.targets.names, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(action("mnuFoward").text().toStdString(), "Forward to Ann, Bob");
  // The log names the keys that were taken, so Print and Forward must not be among them.
  EXPECT_THAT(standardError.text(),
              HasSubstr("settings: " + settingsPath().string() +
                        ": read again; taken from it: AllMail, Interval, Name"));

  ASSERT_TRUE(window->close());
  // The reload must not forget that Print is still to be stored: False goes out now, next to the
  // three values that came from the file.
  EXPECT_EQ(settingsText(), kScanOnly +
                                "[Settings]\nPrint=False\nAllMail=True\nForward=False\n"
                                "Interval=8000\nName=Ann, Bob\n");
}

// What the window did not change never goes back, so a typo stays as its
// writer wrote it (the log told of it at the start) instead of being
// replaced by what the window took it for; a change made in the window
// replaces it in its place.
TEST_F(WindowTest, ATypoStaysAsWrittenUnlessTheWindowChangesItsKey) {
  struct Case {
    std::string ini;
    const char* change;  // an option to turn in the window, or none
    std::string after;   // nothing: the file as it was
  };
  // The third row has no closing bracket, so its Print line does not count as a [Settings] key and
  // has to survive too. In the last row Print=Ture is read as off, the click turns it on, and True
  // replaces the typo while AllMail=yes next to it stays.
  const Case cases[] = {
      {kScanOnly + "[Settings]\nPrint=Ture\n", nullptr, ""},
      {kScanOnly + "[Settings]\nInterval=4s\n", nullptr, ""},
      {kScanOnly + "[Settings\nPrint=True\n", nullptr, ""},
      {kScanOnly + "[Settings]\nPrint=Ture\nAllMail=yes\n", "mnuPrint",
       kScanOnly + "[Settings]\nPrint=True\nAllMail=yes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // Each row gets a fresh window and a default config, because make() drops the previous window
    // and resets both.
    start(c.ini);
    if (c.change != nullptr) action(c.change).trigger();
    ASSERT_TRUE(window->close());
    // An empty `after` stands for the row's own ini, byte for byte.
    EXPECT_EQ(settingsText(), c.after.empty() ? c.ini : c.after);
  }
}

TEST_F(WindowTest, AQuotedTargetNameIsShownWithoutQuotesAndStoredWithThem) {
  // The comma inside the quotes belongs to the first name, so the line holds two names and not
  // three.
  const std::string names = "Name=\"M\u00fcller, Hans\", Bob\n";
  start(kScanOnly + "[Settings]\n" + names);
  // The caption joins the bare names with commas, so it alone can no longer tell where the first
  // name ends; the quotes have to survive in the file.
  EXPECT_EQ(action("mnuFoward").text().toStdString(), "Forward to M\u00fcller, Hans, Bob");
  EXPECT_EQ(config.targets.names, (std::vector<std::string>{"M\u00fcller, Hans", "Bob"}));
  window->close();
  EXPECT_THAT(settingsText(), HasSubstr(names));
}

TEST_F(WindowTest, ForwardTrueWithoutNamesIsCheckedButDisabled) {
  // A missing Name key and an empty one must come to the same: no targets, the design caption and
  // a disabled item.
  for (const std::string& names : {std::string(), std::string("Name=\n")}) {
    SCOPED_TRACE(names);
    const std::string ini = kScanOnly + "[Settings]\nForward=True\n" + names;
    start(ini);
    // The check mark follows the stored Forward value even though there is no one to forward to;
    // clearing it would lose the setting for the day names are added.
    EXPECT_TRUE(action("mnuFoward").isChecked());
    EXPECT_FALSE(action("mnuFoward").isEnabled());
    EXPECT_EQ(action("mnuFoward").text(), "&Forwart to");
    EXPECT_TRUE(config.targets.names.empty());
    window->close();
    EXPECT_EQ(settingsText(), ini);
  }
}

TEST_F(WindowTest, StoredIntervalsOutsideTheTimersRangeLeaveTheDesignInterval) {
  struct Case {
    std::string stored{};
    int interval{};
  };
  // The range is tested before rounding, and a half goes to the even neighbour: 1500.5 gives 1500,
  // 2.5 gives 2 and 3.5 gives 4. Of "12ms" the leading number counts. 65536 is out of range and
  // falls back to 4000, while 65535.5 is still inside, would round to 65536, and is held at 65535.
  for (const Case& c : std::vector<Case>{{.stored = "0", .interval = 4000},
                                         {.stored = "-5", .interval = 4000},
                                         {.stored = "65536", .interval = 4000},
                                         {.stored = "soon", .interval = 4000},
                                         {.stored = " 2500", .interval = 2500},
                                         {.stored = "1500.5", .interval = 1500},
                                         {.stored = "2.5", .interval = 2},
                                         {.stored = "3.5", .interval = 4},
                                         {.stored = "12ms", .interval = 12},
                                         {.stored = "65535", .interval = 65535},
                                         // In range, but rounding would leave it: brought back in.
                                         {.stored = "0.5", .interval = 1},
                                         {.stored = "0.2", .interval = 1},
                                         {.stored = "65535.5", .interval = 65535},
                                         {.stored = "65535.9", .interval = 65535}}) {
    SCOPED_TRACE("Interval=" + c.stored);
    start(kScanOnly + "[Settings]\nInterval=" + c.stored + "\n");
    EXPECT_EQ(timer().interval(), c.interval);
    window->close();
    // The stored text stays even where the timer runs at another value: Interval=0 is still in the
    // file although the timer ran at 4000.
    EXPECT_THAT(settingsText(), HasSubstr("Interval=" + c.stored + "\n"))
        << "an interval the window did not change stays as it was written";
  }
}

// The log lines that name a line of the settings file, each without the
// file's path and its colon.
std::vector<std::string> linesAbout(const std::filesystem::path& file, const std::string& log) {
  std::vector<std::string> found;
  // The colon right after the path is part of the mark, so log lines that go on from the path with
  // a colon and a space are found as well, and would show up as unexpected entries.
  const std::string mark = " trevasse: " + file.string() + ":";
  for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at)) {
    // Stepping past the mark first does two jobs: the text kept starts at the line number, and the
    // next search cannot find the same mark again, which would loop for ever.
    at += mark.size();
    // A line "… trevasse: /tmp/x/Trevasse.ini:5: Print=Ture …" yields "5: Print=Ture …". If the
    // last line has no newline, find() gives npos, the length becomes huge and substr() cuts it at
    // the end of the log.
    found.push_back(log.substr(at, log.find('\n', at) - at));
  }
  return found;
}

// A typo in Trevasse.ini is read exactly as before, and the load says so,
// with the line and what was taken instead.
TEST_F(WindowTest, EachTypoInTheSettingsIsALogLineWithItsLineAndWhatWasTaken) {
  // `read` is a function rather than a value because the table is built before any window exists;
  // it is called once the row's window has loaded.
  struct Case {
    const char* name;
    std::string ini;
    std::vector<std::string> logged;  // after "…/Trevasse.ini:"
    std::function<std::string()> read;
    std::string taken;
  };
  // Captures `this` and looks the action up at each call, so it reads whichever window the current
  // row has made.
  const auto print = [this] { return std::string(action("mnuPrint").isChecked() ? "on" : "off"); };
  const auto interval = [this] { return std::to_string(timer().interval()); };
  const std::string settings = kScanOnly + "[Settings]\n";
  const std::string printout = kScanOnly + "[Printout]\n";
  // The first row has every value in order, mixed case and the space before 4000 included, and
  // must log nothing. In the others a fallback is either the default, as 4000 for 300000, or the
  // part that could be read, as 4 for 4s. A missing bracket gives two lines: one for the heading
  // and one for the key that thereby lands in [Scan].
  const Case cases[] = {
      {"a file the way the program writes it",
       kScanOnly + "[Printout]\nDocumentPages=100\nPostScript=Refuse\nJobMinutes=10\n"
                   "MailPages=10\nDailyPages=0\n[Settings]\nPrint=TRUE\nAllMail=false\n"
                   "Forward=False\nInterval= 4000\nName=Ann, Bob\nProfile=Office\n",
       {},
       print,
       "on"},
      {"a word misspelt",
       settings + "Print=Ture\n",
       {"5: Print=Ture is neither True nor False; taken as False"},
       print,
       "off"},
      {"another word",
       settings + "Print=True\nAllMail=yes\n",
       {"6: AllMail=yes is neither True nor False; taken as False"},
       [this] { return std::string(action("mnuPrintAllMail").isChecked() ? "on" : "off"); },
       "off"},
      {"a unit after the number",
       settings + "Interval=4s\n",
       {"5: Interval=4s is not a number of milliseconds from 1 to 65535; taken as 4"},
       interval,
       "4"},
      {"a number out of range",
       settings + "Interval=300000\n",
       {"5: Interval=300000 is not a number of milliseconds from 1 to 65535; taken as 4000"},
       interval,
       "4000"},
      {"a section without its bracket",
       kScanOnly + "[Settings\nPrint=True\n",
       {"4: [Settings is neither a [section], a key=value, a comment nor blank; ignored, and "
        "the keys below it stay in the section above",
        "5: Print= is not a key of [Scan] (it belongs in [Settings]); ignored"},
       print,
       "off"},
      {"a letter O for a zero",
       printout + "DocumentPages=1OO\n",
       {"5: DocumentPages=1OO is not a number of pages from 0 to 100000; taken as 100"},
       [this] { return std::to_string(config.printout.documentPages); },
       "100"},
      {"a word PostScript does not know",
       printout + "PostScript=yes\n",
       {"5: PostScript=yes is neither print nor refuse; taken as refuse"},
       [this] { return std::string(config.printout.postScript ? "print" : "refuse"); },
       "refuse"},
      {"a count with a sign",
       printout + "MailPages=-1\n",
       {"5: MailPages=-1 is not a number of sheets from 0 to 100000; taken as 10"},
       [this] { return std::to_string(config.mailPages.sheets); },
       "10"},
      {"a key misspelt",
       printout + "DailyPage=500\n",
       {"5: DailyPage= is not a key of [Printout] (did you mean DailyPages?); ignored"},
       [this] { return std::to_string(config.printout.dailyPages); },
       "2000"},
      {"a method misspelt",
       "[Scan]\nMethod=EMAL\nParam=FAX\n",
       {"2: Method=EMAL is neither EMAIL nor DOCUMENTTYPE; no message is taken for a fax"},
       [this] { return config.scanRule.method; },
       "EMAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to stand before start(), because the load inside it is what writes these lines.
    StandardErrorCapture standardError;
    start(c.ini);
    // Compares the whole list, so an extra complaint fails the row just as a missing one does.
    EXPECT_EQ(linesAbout(settingsPath(), standardError.text()), c.logged);
    EXPECT_EQ(c.read(), c.taken);
    window.reset();
  }
}

TEST_F(WindowTest, AMissingScanRuleIsFatalNamesTheFileAndWritesNothing) {
  const std::string path = settingsPath().string();
  struct Case {
    // An empty string still gives a file, one with [Settings] but no [Scan]; no value gives no
    // file. The message is the same for both, and the reason tells them apart.
    std::optional<std::string> scan{};  // nothing: there is no settings file at all
    std::string message{};
    std::string reason{};
  };
  const std::string noMethod = "[Scan] - Method is not specified in the ini file";
  for (const Case& c : std::vector<Case>{
           {.scan = "[Scan]\nParam=FAX\n",
    .message = noMethod,
    .reason = path + ": no Method in the [Scan] section"},
           {.scan = "[Scan]\nMethod=EMAIL\n",
           .message = "[Scan] - Param is not specified in the ini file",
           .reason = path + ": no Param in the [Scan] section"},
           {.scan = "[Scan]\n",
           .message = noMethod,
           .reason = path + ": no Method in the [Scan] section"},
           {.scan = "", .message = noMethod, .reason = path + ": no Method in the [Scan] section"},
           {.scan = std::nullopt, .message = noMethod, .reason = path + ": no such file"}}) {
    SCOPED_TRACE(c.scan.value_or("no file"));
    // make() writes nothing for an empty ini, so without this the row with no file would load the
    // one left by the row before it.
    std::filesystem::remove(settingsPath());
    // The [Settings] part comes first and is valid, so that a load that stored anything on its way
    // to the fatal end would be noticed.
    const std::string ini = c.scan ? "[Settings]\nPrint=True\nName=Ann\n" + *c.scan : "";
    // make() and not start(), since the load is the step expected to throw.
    make(ini);
    std::vector<SeenBox> seen;
    // Queued before load(), which does not return while its box is open; the answer runs inside
    // the box's own event loop.
    pressOkOnNextBox(seen);
    StandardErrorCapture standardError;
    try {
      window->load();
      // Reached only if load() returns; without it, a load that wrongly went on would leave the
      // try block unnoticed.
      ADD_FAILURE() << "the load went on";
    } catch (const ProgramEnd& end) {
      EXPECT_NE(end.status, 0);
    }
    EXPECT_THAT(standardError.text(), HasSubstr(c.message + ": " + c.reason + "\n"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, c.message);
    EXPECT_EQ(seen[0].reason, c.reason);
    EXPECT_EQ(seen[0].title, "Trevasse");
    EXPECT_TRUE(seen[0].noIcon);
    EXPECT_EQ(seen[0].buttons, 1);
    EXPECT_FALSE(timer().isActive());
    // The window is destroyed before the file is looked at, so that a write from its destructor
    // would be seen as well.
    window.reset();
    if (c.scan) {
      EXPECT_EQ(settingsText(), ini);
    } else {
      // The failed load must not leave an empty or default settings file behind either.
      EXPECT_FALSE(std::filesystem::exists(settingsPath()));
    }
    EXPECT_EQ(side.creations, 0);
    EXPECT_EQ(unloadedCalls, 0);
  }
}

TEST_F(WindowTest, ABoxShowsItsReasonAsItStandsBelowTheTextAndLogsBoth) {
  start(kScanOnly);
  struct Case {
    std::string reason{};
    std::string logged{};
  };
  for (const Case& c : std::vector<Case>{
           {.reason = "", .logged = "box: Can't access Inbox folder\n"},
           // A server's error text that looks like markup shows as written.
           {.reason = "imap: <b>office</b> &amp; more",
           .logged = "box: Can't access Inbox folder: imap: <b>office</b> &amp; more\n"}}) {
    SCOPED_TRACE(c.reason);
    std::vector<SeenBox> seen;
    QString shownReason;
    Qt::TextFormat format = Qt::AutoText;
    // Answers the box by hand instead of with pressOkOnNextBox(), because the text format of the
    // inner label can be read only while the box is open.
    whenModalShows([&](QWidget& widget) {
      // A cast to a reference throws if some other widget is on top, so the lines below can count
      // on a message box.
      auto& box = dynamic_cast<QMessageBox&>(widget);
      seen.push_back({.text = box.text().toStdString()});
      shownReason = box.informativeText();
      // This is the object name Qt gives the label of the informative text. Qt creates that label
      // only when there is such a text, so a box without a reason has none to look at.
      if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        format = label->textFormat();
      }
      box.button(QMessageBox::Ok)->click();
    });
    StandardErrorCapture standardError;
    // Returns after the answer above has pressed OK, so the locals it captured by reference are
    // filled in and still alive.
    boxes.show("Can't access Inbox folder", c.reason);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Can't access Inbox folder");
    EXPECT_EQ(shownReason.toStdString(), c.reason);
    if (!c.reason.empty()) {
      // With the default AutoText, Qt would take <b> for markup and show "office" in bold without
      // its tags.
      EXPECT_EQ(format, Qt::PlainText);
    }
    EXPECT_THAT(standardError.text(), HasSubstr(c.logged));
  }
}

// --- Menus -----------------------------------------------------------------

TEST_F(WindowTest, MenusCarryTheirAccessKeysInOrder) {
  start(kScanOnly);
  QList<QAction*> bar = window->menuBar()->actions();
  ASSERT_EQ(bar.size(), 3);
  EXPECT_EQ(bar[0]->text(), "&File");
  EXPECT_EQ(bar[1]->text(), "&Options");
  // About is an action placed straight on the bar, with no menu below it, so clicking it opens the
  // dialog at once.
  EXPECT_EQ(bar[2], &action("mnuAbout"));
  EXPECT_EQ(bar[2]->text(), "&About");
  EXPECT_EQ(bar[2]->menu(), nullptr);

  QStringList file;
  for (QAction* item : child<QMenu>("mnuFile").actions()) file << item->text();
  EXPECT_EQ(file, QStringList{"&Exit"});

  QStringList options;
  for (QAction* item : child<QMenu>("mnuOptions").actions()) {
    // A separator has no text to compare, so a dash stands for it and its place in the order is
    // checked too.
    options << (item->isSeparator() ? QStringLiteral("-")
                                    : item->objectName() + " " + item->text());
  }
  EXPECT_EQ(options, (QStringList{"mnuFoward &Forwart to", "mnuPrint &Print",
                                  "mnuPrintAllMail Proceed &with all mail", "-",
                                  "mnuTimer &Set timer", "mnuTarget Set &Target"}));
  for (const char* option : {"mnuFoward", "mnuPrint", "mnuPrintAllMail"}) {
    EXPECT_TRUE(action(option).isCheckable()) << option;
  }
  EXPECT_FALSE(action("mnuTimer").isCheckable());
}

TEST_F(WindowTest, OptionItemsToggleAndReachTheFileAtExit) {
  // The name is needed for the Forward item to be enabled.
  start(kScanOnly + "[Settings]\nName=Ann\n");
  for (const char* option : {"mnuPrint", "mnuPrintAllMail", "mnuFoward"}) action(option).trigger();
  EXPECT_TRUE(action("mnuPrint").isChecked());
  EXPECT_TRUE(action("mnuPrintAllMail").isChecked());
  EXPECT_TRUE(action("mnuFoward").isChecked());
  action("mnuPrint").trigger();
  EXPECT_FALSE(action("mnuPrint").isChecked());
  // The handlers see the same state through the window's surface.
  EXPECT_FALSE(window->printOption().checked());
  EXPECT_TRUE(window->allMailOption().checked());
  // Checked and enabled are separate states, as Forward without names shows, so both are asked
  // for.
  EXPECT_TRUE(window->forwardOption().checked() && window->forwardOption().enabled());
  EXPECT_EQ(settingsText(), kScanOnly + "[Settings]\nName=Ann\n");  // nothing written yet

  // Exit has to go the same way as closing the window, with the unload and the write.
  action("mnuExit").trigger();
  EXPECT_EQ(unloadedCalls, 1);
  // Print, turned on and off again, is as the file had it.
  EXPECT_EQ(settingsText(), kScanOnly + "[Settings]\nName=Ann\nAllMail=True\nForward=True\n");
}

TEST_F(WindowTest, TargetsChosenDuringTheRunAreStoredUnderName) {
  start(kScanOnly);
  int chosen = 0;
  // Stands in for the target dialog and changes nothing but the caption and the enabled state of
  // the Forward item; config.targets is left alone.
  window->setTargetSelection([&](model::Session*) {
    ++chosen;
    window->forwardOption().setCaption("Forward to Cleo, Dan");
    window->forwardOption().setEnabled(true);
  });
  action("mnuTarget").trigger();
  EXPECT_EQ(chosen, 1);
  window->close();
  // The names can have come only from the caption: "Forward to Cleo, Dan" without its lead-in is
  // stored as "Cleo, Dan".
  EXPECT_THAT(settingsText(), HasSubstr("Name=Cleo, Dan\n"));
}

// --- Look ------------------------------------------------------------------

TEST_F(WindowTest, TheWindowIsLaidOutOnTheTwipsGridAndCannotBeResized) {
  start(kScanOnly);
  const QWidget& area = *window->centralWidget();
  EXPECT_EQ(area.size(), twipsSize(*window, 6690, 2280));
  const QStatusBar& bar = child<QStatusBar>("stbTrevasse");
  // The status bar lies below the central widget, and the two together must come to 2535 twips,
  // 255 more than the area alone.
  EXPECT_EQ(area.height() + bar.height(), twipsSize(*window, 0, 2535).height());
  // In Qt bottom() is the last row inside the rectangle, one less than top plus height, hence the
  // 1 taken off.
  EXPECT_EQ(bar.geometry().bottom(), window->height() - 1);
  EXPECT_EQ(bar.width(), window->width());
  EXPECT_EQ(window->windowTitle(), "Trevasse");
  EXPECT_FALSE(window->windowIcon().isNull());
  // Equal minimum and maximum sizes are what keeps the window from being resized.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  // Centred on the screen by its outer size, frame included.
  const QPoint screenCentre = window->screen()->geometry().center();
  // One pixel of tolerance, because halving an odd width or height has to round one way or the
  // other.
  EXPECT_NEAR(window->frameGeometry().center().x(), screenCentre.x(), 1);
  EXPECT_NEAR(window->frameGeometry().center().y(), screenCentre.y(), 1);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);

  const auto& heading = child<QLabel>("lblPrinted");
  EXPECT_EQ(heading.text(), "Last result :");
  EXPECT_TRUE(heading.font().bold());
  EXPECT_DOUBLE_EQ(heading.font().pointSizeF(), 8.25);
  // value(0) gives an empty string for an empty list, so a missing family fails the comparison
  // instead of reading past the end.
  EXPECT_EQ(heading.font().families().value(0), "MS Sans Serif");

  struct Row {
    const char* label{};
    const char* caption{};
    const char* field{};
    int top{};
  };
  // The rows are 360 twips apart, from 480 to 1920. Labels run from 120 to 1455 and fields from
  // 1560 to 6615, which stays inside the width of 6690.
  for (const Row& row :
       {Row{.label = "lblFrom", .caption = "From :", .field = "txtFrom", .top = 480},
        Row{.label = "lblSubject", .caption = "Subject :", .field = "txtSubject", .top = 840},
        Row{.label = "lblReceived",
        .caption = "Time Received :",
        .field = "txtReceived",
        .top = 1200},
        Row{.label = "lblSent", .caption = "Time Sent :", .field = "txtSent", .top = 1560},
        Row{.label = "lblMessageType",
        .caption = "Type :",
        .field = "txtMessageType",
        .top = 1920}}) {
    SCOPED_TRACE(row.field);
    EXPECT_EQ(child<QLabel>(row.label).text(), row.caption);
    EXPECT_EQ(child<QLabel>(row.label).geometry(), twipsRect(*window, 120, row.top, 1335, 255));
    const auto& field = child<QLineEdit>(row.field);
    EXPECT_EQ(field.geometry(), twipsRect(*window, 1560, row.top, 5055, 285));
    EXPECT_TRUE(field.isReadOnly());
    // A read-only field keeps the white base colour by default, so the grey has to be set by the
    // window.
    EXPECT_EQ(field.palette().color(QPalette::Base), QColor(192, 192, 192));
  }
  // Only the height at which the line lies is compared, so the other three numbers can be zero.
  EXPECT_EQ(child<QWidget>("Line1").y(), twipsRect(*window, 0, 360, 0, 0).y());
}

TEST_F(WindowTest, TheStatusBarKeepsItsTextWhenAMenuItemIsHovered) {
  start(kScanOnly);
  window->status().setText("Ready");
  // Hovering a menu item sends its status tip, which is empty here.
  QStatusTipEvent tip(QString{});
  // A QMainWindow normally passes a status tip on to its status bar, and an empty tip would wipe
  // out the text; the window has to take the event itself.
  QApplication::sendEvent(window.get(), &tip);
  EXPECT_EQ(statusText(), "Ready");
  EXPECT_EQ(window->status().text(), "Ready");
}

// --- The tick --------------------------------------------------------------

TEST_F(WindowTest, TheFirstTickCreatesTheMessageObjectAndEveryTickScans) {
  start(kScanOnly + "[Settings]\nProfile=Office\n");
  // Works on the view it is handed and not on the window, as a handler of the real scanner does.
  side.onScan = [](platform::StationView& display) {
    display.status().setText("Scan...");
    display.showHandled({.from = "Ann Example", .type = "Fax"});
    display.status().setText("Ready");
  };
  // The ticks are called by hand and no event loop runs between them, so exactly three scans take
  // place.
  for (int i = 0; i < 3; ++i) window->onTick();
  EXPECT_EQ(side.created, 1);
  EXPECT_EQ(side.scans, 3);
  EXPECT_EQ(statusText(), "Ready");
  EXPECT_EQ(child<QLineEdit>("txtFrom").text(), "Ann Example");
}

// The scanner's arrival notifier: a pipe that a test writes a notice into
// and that the scanner's arrivalsSeen() empties. The window must be gone
// before it is.
class ArrivalPipe {
 public:
  explicit ArrivalPipe(FakeMessageSide& side) {
    if (::pipe(ends_) != 0) throw std::runtime_error("no pipe");
    // Captures `this`, so the hook must not be called once the pipe object is gone.
    side.onArrivalsSeen = [this] {
      // One read takes in up to 16 notices. If more are waiting, the descriptor stays readable and
      // the window is woken again. An empty pipe would block the read, so it must follow a notice.
      char drained[16];
      ASSERT_GT(::read(ends_[0], drained, sizeof drained), 0);
    };
  }
  ~ArrivalPipe() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // A copy would close both descriptors a second time, and the hook would still point at the first
  // object.
  ArrivalPipe(const ArrivalPipe&) = delete;
  ArrivalPipe& operator=(const ArrivalPipe&) = delete;

  // The read end, which becomes readable as soon as a notice is written.
  [[nodiscard]] int notifier() const { return ends_[0]; }
  void notify() const { ASSERT_EQ(::write(ends_[1], "x", 1), 1); }

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(WindowTest, ArrivalsAreWatchedFromTheTickWhoseLogOnWentThrough) {
  start(kScanOnly);
  // The pipe exists from here on, but `side.arrivals` is still -1, so the window has nothing to
  // watch.
  const ArrivalPipe arrivals(side);
  // The first ticks' log-on fails: the Inbox can tell of nothing yet.
  window->onTick();
  window->onTick();
  // This tick's log-on goes through.
  side.onScan = [&](platform::StationView&) { side.arrivals = arrivals.notifier(); };
  // The scan sets the notifier, so the window has to ask for it again after the scan; asking once
  // when the scanner is created would miss it.
  window->onTick();
  side.onScan = {};
  // The tick the load posted for itself runs here; the timer is far off.
  QTest::qWait(100);
  // The count so far is taken as the base, because the tick posted by the load adds to the three
  // called by hand.
  const int ticked = side.scans;

  arrivals.notify();
  // 300 ms is far below the 4000 ms of the timer, so a scan in this time can only come from the
  // notice.
  QTest::qWait(300);
  EXPECT_EQ(side.scans, ticked + 1) << "a delivery starts a scan without the timer";
  // The pipe is a local and goes at the end of this body, before TearDown() would drop the window,
  // so the window has to be dropped here.
  window.reset();
}

// Notices of arrival that keep coming are gathered into few scans, and yet
// never put the scan off for as long as they come: a gateway that hands
// over faxes one after the other for a while has them printed meanwhile.
TEST_F(WindowTest, ABurstOfArrivalsGivesOneScanAndAStreamOfThemIsScannedWhileItLasts) {
  start(kScanOnly);
  const ArrivalPipe arrivals(side);
  // Set before the first tick, so that this tick already finds a notifier to watch.
  side.arrivals = arrivals.notifier();
  window->onTick();  // the log-on; the window watches from here on
  QTest::qWait(100);
  const int ticked = side.scans;

  // A burst: each notice is taken in before the next one comes.
  for (int notice = 0; notice < 5; ++notice) {
    arrivals.notify();
    // Lets the window read the pipe after each notice. Written in one go, all five could be
    // drained by a single read and would prove nothing about gathering.
    QCoreApplication::processEvents();
  }
  QTest::qWait(300);
  EXPECT_EQ(side.scans, ticked + 1) << "one scan for the whole burst";

  // A stream: a notice every few milliseconds for half a second.
  const int beforeStream = side.scans;
  QElapsedTimer stream;
  stream.start();
  while (stream.elapsed() < 500) {
    arrivals.notify();
    // The pause is meant to be shorter than the gathering time, so a delay that started afresh at
    // each notice would run out only after the stream had ended.
    QTest::qWait(2);
  }
  // A lower bound, since the number of scans in half a second depends on the speed of the machine.
  EXPECT_GE(side.scans, beforeStream + 2) << "scans while the notices keep coming";
  window.reset();
}

TEST_F(WindowTest, Timer1DrivesTheScan) {
  start(kScanOnly);
  QEventLoop loop;
  side.onScan = [&](platform::StationView&) { loop.quit(); };
  timer().setInterval(1);
  // Returns only when a scan has called quit().
  loop.exec();
  EXPECT_EQ(side.created, 1);
  EXPECT_GE(side.scans, 1);
}

TEST_F(WindowTest, TicksDuringAMessageBoxOfTheLogOnOrOfAScanDoNothing) {
  start(kScanOnly);
  timer().setInterval(1);
  // Inside the log-on and inside the first scan a message box waits until
  // Timer1 has fired twice under it.
  auto boxThroughTwoTicks = [this] {
    // Queued first, as boxes.show() below holds this function until the box closes.
    whenModalShows([this](QWidget& box) {
      // Shared ownership, because the counter is needed by later timer signals, after the function
      // that made it has returned.
      auto ticks = std::make_shared<int>(0);
      // The box is the connection's context object, so the connection ends with it and no later
      // tick touches a box that is gone.
      QObject::connect(&timer(), &QTimer::timeout, &box, [ticks, &box] {
        if (++*ticks == 2) box.close();
      });
    });
    boxes.show("Can't access Inbox folder");
  };
  int running = 0;
  int mostRunning = 0;
  // `running` goes up on entry and down on exit, so a call nested inside another would raise
  // `mostRunning` to 2. exchange() returns the old flag and sets it, so each hook opens its box on
  // its first call and not again.
  auto oneAtATime = [&](bool& boxShown) {
    mostRunning = std::max(mostRunning, ++running);
    if (running == 1 && !std::exchange(boxShown, true)) boxThroughTwoTicks();
    --running;
  };
  // Two flags, so that the log-on and the scan each get a box of their own.
  bool logOnBox = false;
  bool scanBox = false;
  side.onCreate = [&] { oneAtATime(logOnBox); };
  side.onScan = [&](platform::StationView&) { oneAtATime(scanBox); };

  window->onTick();
  // The timer fired at least twice under each box, and neither the factory nor the scan was
  // entered a second time.
  EXPECT_EQ(mostRunning, 1);
  EXPECT_EQ(side.creations, 1);
  // The tick that creates the object goes on to scan in the same call, so the count is 1 and not
  // 0.
  EXPECT_EQ(side.scans, 1);

  // The guard has to be lifted when a tick ends; if it stayed set, this scan would be skipped.
  window->onTick();
  EXPECT_EQ(side.created, 1);
  EXPECT_EQ(side.scans, 2);
}

TEST_F(WindowTest, AMessagingErrorIsShownAndLoggedAndTheNextTickTriesAgain) {
  start(kScanOnly);
  side.onScan = [&](platform::StationView& display) {
    display.status().setText("Scan...");
    // The fake counts a scan before it calls the hook, so the first one sees 1 and the second one
    // 2.
    if (side.scans == 1) throw model::MessagingError("imap: INBOX: connection dropped");
    display.status().setText("Ready");
  };
  StandardErrorCapture standardError;
  window->onTick();
  // The error text replaces "Scan...", which would otherwise stand until the next tick.
  EXPECT_EQ(statusText(), "imap: INBOX: connection dropped");
  EXPECT_THAT(standardError.text(), HasSubstr("trevasse: imap: INBOX: connection dropped"));

  window->onTick();
  // The object from the first tick is used again: an error during a scan does not call for a new
  // log-on.
  EXPECT_EQ(side.created, 1);
  EXPECT_EQ(side.scans, 2);
  EXPECT_EQ(statusText(), "Ready");
}

// An outage of the mail store at every tick is one line, and its end another.
TEST_F(WindowTest, AMessagingErrorRepeatedAtEveryTickIsLoggedOnceAndItsEndOnce) {
  start(kScanOnly);
  side.onScan = [&](platform::StationView&) {
    // Scans 1 to 3 fail and 4 and 5 go through, which gives two repeats to keep quiet about and
    // one good scan after the recovery.
    if (side.scans <= 3) throw model::MessagingError("imap: office: cannot connect");
  };
  StandardErrorCapture standardError;
  for (int i = 0; i < 5; ++i) window->onTick();
  const std::string log = standardError.text();
  // The first and the last place found are the same when the text occurs once, but also when it
  // does not occur at all; the check after this one rules that out.
  EXPECT_EQ(log.find("imap: office: cannot connect"), log.rfind("imap: office: cannot connect"))
      << log;
  EXPECT_THAT(log, HasSubstr("trevasse: imap: office: cannot connect\n"));
  EXPECT_THAT(log, HasSubstr("trevasse: imap: office: connected again after "));
  // Five ticks and two lines: the start of the outage and its end.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// What a sender wrote cannot turn a field around or hide part of it; the
// permanent part of the status bar keeps what still stands, and where no one
// watches the window (the offscreen platform here) it is in the status file.
TEST_F(WindowTest, FieldsShowControlsEscapedAndTheSummaryIsAlsoInTheStatusFile) {
  start(kScanOnly);
  side.onScan = [](platform::StationView& display) {
    // U+202E turns the direction of the text that follows, and the bytes C2 9B are U+009B, a
    // control character, in UTF-8. The subject is split into two literals because a hex escape
    // takes in every hex digit after it, so the 2 would become part of \x9B.
    display.showHandled({.from = "Ann\u202Efdp.exe",
                         .subject = "a\xC2\x9B"
                                    "2Jb",
                         .type = "Fax"});
    display.status().setText("print: \u202Efdp.exe: refused");
    display.summary().setText("08:35 · 1 copy waiting since 08:12");
  };
  StandardErrorCapture standardError;
  window->onTick();
  // The second tick sets the same summary again, to show that an unchanged line is not logged
  // twice.
  window->onTick();
  // The character is shown by its code in braces, so a reader sees that it is there and the
  // letters after it keep their order.
  EXPECT_EQ(child<QLineEdit>("txtFrom").text().toStdString(), "Ann\\u{202E}fdp.exe");
  EXPECT_EQ(child<QLineEdit>("txtSubject").text().toStdString(), "a\\u{009B}2Jb");
  EXPECT_EQ(statusText(), "print: \\u{202E}fdp.exe: refused");
  EXPECT_EQ(child<QLabel>("lblSummary").text().toStdString(), "08:35 · 1 copy waiting since 08:12");

  const std::filesystem::path file = platform::StatusFile::defaultPath();
  // The environment of the test run has to set XDG_RUNTIME_DIR, since the result of getenv() goes
  // straight into a path.
  EXPECT_EQ(file, std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "trevasse" / "status");
  EXPECT_EQ(readFile(file), "08:35 · 1 copy waiting since 08:12\n");
  const std::string log = standardError.text();
  EXPECT_THAT(log, HasSubstr("trevasse: status: 08:35 · 1 copy waiting since 08:12\n"));
  EXPECT_EQ(log.find("status: "), log.rfind("status: ")) << "logged when it changes only";
}

// The window cannot grow, so a summary longer than its part ends in "…"
// where it stops fitting, rather than losing its end at the edge unmarked;
// its tip, the status file and the handlers still have the whole line.
TEST_F(WindowTest, ASummaryTooLongForItsPartIsElidedAndItsTipHoldsItWhole) {
  start(kScanOnly);
  const std::string whole =
      "08:35 · 3 copies waiting since 08:12 · 2 faxes waiting on Front-Desk: out of paper · "
      "1 fax not printable · 3 messages not readable";
  const auto& part = child<QLabel>("lblSummary");

  window->summary().setText(whole);
  // Runs the waiting layout and paint events, so that the label has its final width and text
  // before it is read.
  QCoreApplication::processEvents();

  const QString shown = part.text();
  // An assertion that stops the test, because the next check removes the last character and makes
  // sense only if that is the ellipsis.
  ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // Without its ellipsis, the text shown must be an unaltered beginning of the whole line.
  EXPECT_TRUE(QString::fromStdString(whole).startsWith(shown.chopped(1))) << shown.toStdString();
  // Measured with the label's own font against the room inside its margins, which is what decides
  // whether the text is cut off at the edge.
  EXPECT_LE(part.fontMetrics().horizontalAdvance(shown), part.contentsRect().width());
  EXPECT_EQ(part.toolTip().toStdString(), whole);
  EXPECT_EQ(window->summary().text(), whole);
  EXPECT_EQ(readFile(platform::StatusFile::defaultPath()), whole + "\n");

  // A line that fits is shown whole again.
  window->summary().setText("08:36 · 1 fax not printable");
  // The label has to start again from the whole new line; shortening what it showed before could
  // not bring back a line that fits.
  QCoreApplication::processEvents();
  EXPECT_EQ(part.text().toStdString(), "08:36 · 1 fax not printable");
  EXPECT_EQ(part.toolTip().toStdString(), "08:36 · 1 fax not printable");
}

TEST_F(WindowTest, ALogOnThatFailsWithAMessagingErrorEndsTheProgramWithItsText) {
  start(kScanOnly);
  // Thrown by the factory and not by a scan. The same type of error is shown and tried again
  // during a scan, but here, with no session yet, it ends the program.
  side.onCreate = [&] { throw model::MessagingError("logon: Office: server unreachable"); };
  std::vector<SeenBox> seen;
  pressOkOnNextBox(seen);
  StandardErrorCapture standardError;
  EXPECT_THROW(window->onTick(), ProgramEnd);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "logon: Office: server unreachable");
  // The fake counts `created` after the hook, so a factory that throws leaves it at 0 while
  // `creations` goes up.
  EXPECT_EQ(side.created, 0);
  EXPECT_EQ(side.scans, 0);
  window.reset();
}

TEST_F(WindowTest, AnyOtherErrorOfATickIsAFatalEndWithItsOwnText) {
  const std::string ini = kScanOnly + "[Settings]\nPrint=True\n";
  start(ini);
  // A plain runtime_error is no MessagingError, so the tick does not treat it as an outage that
  // may pass.
  side.onScan = [](platform::StationView&) { throw std::runtime_error("print: fax.pdf: broken"); };
  std::vector<SeenBox> seen;
  pressOkOnNextBox(seen);
  StandardErrorCapture standardError;
  EXPECT_THROW(window->onTick(), ProgramEnd);
  EXPECT_THAT(standardError.text(), HasSubstr("print: fax.pdf: broken"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "print: fax.pdf: broken");
  window.reset();
  // The fatal end leaves the scanner without an unload(); the window's destructor does not make up
  // for it.
  EXPECT_EQ(side.unloads, 0);
  EXPECT_EQ(settingsText(), ini);
}

TEST_F(WindowTest, TheUnloadWritesTheSettingsThenEndsTheScannerThenReleasesTheChosenTargets) {
  start(kScanOnly);
  // The deleter below writes to this local, while config belongs to the fixture and outlives the
  // test body, so the targets have to be released by the close and not later.
  bool targetsReleased = false;
  // A shared_ptr calls its deleter for a null pointer too, as soon as the last copy is gone, so
  // the flag turns true at the moment the window lets go of the chosen targets.
  side.onScan = [&](platform::StationView&) {
    // A handle that owns nothing but tells when its last holder lets go.
    config.targets.chosen = std::shared_ptr<model::RecipientCollection>(
        static_cast<model::RecipientCollection*>(nullptr),
        [&](model::RecipientCollection*) { targetsReleased = true; });
  };
  std::vector<std::string> seenAtUnload;
  // Notes the state at the moment the scanner is told to unload, which is how the order of the
  // three steps becomes visible.
  side.onUnload = [&] {
    seenAtUnload.push_back(settingsFile.interval().value_or("none"));
    seenAtUnload.push_back(targetsReleased ? "released" : "held");
  };
  window->onTick();
  timer().setInterval(2500);
  window->close();
  // "2500" shows that the settings were stored before the scanner's unload, and "held" that the
  // targets outlived it.
  EXPECT_EQ(seenAtUnload, (std::vector<std::string>{"2500", "held"}));
  EXPECT_EQ(side.unloads, 1);
  EXPECT_EQ(side.destroyed, 1);
  EXPECT_TRUE(targetsReleased);
  EXPECT_EQ(unloadedCalls, 1);
  // Nothing after the unload starts a session again.
  window->onTick();
  EXPECT_EQ(side.created, 1);
  EXPECT_EQ(side.scans, 1);
}

// --- Shut-down requests ----------------------------------------------------

TEST_F(WindowTest, AShutDownRequestedDuringATickWaitsUntilTheTickHasReturned) {
  start(kScanOnly);
  side.onScan = [&](platform::StationView& display) {
    window->requestShutdown();
    // Gives a request that was merely posted to the event loop its chance to run in the middle of
    // the scan; it must still wait.
    QCoreApplication::processEvents();
    EXPECT_EQ(unloadedCalls, 0);
    // Changed after the request was made, and yet expected in the file, because the settings are
    // gathered when the unload runs.
    display.printOption().setChecked(true);
    display.status().setText("Ready");
  };
  window->onTick();
  EXPECT_EQ(unloadedCalls, 0);
  // The tick has returned, and the next turn of the event loop carries out the shut-down.
  QCoreApplication::processEvents();
  EXPECT_EQ(unloadedCalls, 1);
  EXPECT_THAT(settingsText(), HasSubstr("Print=True\n"));
  EXPECT_EQ(side.unloads, 1);
}

TEST_F(WindowTest, ASignalDuringADialogIsActedOnOnceTheDialogHasClosed) {
  start(kScanOnly);
  int signalled = 0;
  // The callback arrives through the event loop and not inside the signal handler, so it may call
  // the window.
  ShutdownSignals signals([&] {
    ++signalled;
    window->requestShutdown();
  });
  // Queued before the About action, whose trigger() does not return until its dialog has closed.
  // Inside the dialog it raises the signal and waits until the callback has run.
  whenModalShows([&](QWidget& dialog) {
    ::raise(SIGTERM);
    while (signalled == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The request has reached the window by now, but unloading here would pull the window from
    // under its open dialog.
    EXPECT_EQ(unloadedCalls, 0);
    EXPECT_TRUE(dialog.isVisible());
    dialog.findChild<QAbstractButton*>("cmdOk")->click();
  });
  // Gives the shut-down a change to store, so the file shows that it was a full unload.
  action("mnuPrint").trigger();
  action("mnuAbout").trigger();
  // The dialog has closed, but the unload waits for the event loop, so that the call stack of the
  // menu action is left first.
  EXPECT_EQ(unloadedCalls, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(unloadedCalls, 1);
  EXPECT_THAT(settingsText(), HasSubstr("Print=True\n"));
}

}  // namespace
}  // namespace trevasse::app::testing
