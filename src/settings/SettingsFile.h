#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/FilePrinter.h"
#include "platform/IniCheck.h"
#include "platform/IniFile.h"
#include "settings/SettingsKeys.h"
#include "settings/StationConfig.h"

namespace trevasse::settings {

// How the window takes a stored Interval: the milliseconds it sets its timer
// to, or nothing when the timer keeps the interval it starts with,
// `otherwise`.
struct IntervalReading {
  std::function<std::optional<int>(std::string_view)> milliseconds;
  int otherwise = 0;
};

// The settings file "Trevasse.ini": one operation per key, and Changes for
// the writes that go together. A read gives the stored value, or nothing when
// the file, the section or the key is missing; a value is seen with at most
// 254 characters. Writes always go to the "Settings" section; a failed write
// leaves the old file, and allWritten() tells of it.
class SettingsFile {
 public:
  static constexpr const char* kFileName = "Trevasse.ini";

  explicit SettingsFile(platform::IniFile& ini) : ini_(ini) {}

  // Where the file is, for the messages about it.
  [[nodiscard]] std::filesystem::path path() const { return ini_.directory() / kFileName; }

  // [Scan]: how a fax is recognised.
  [[nodiscard]] std::optional<std::string> scanMethod() const;
  [[nodiscard]] std::optional<std::string> scanParam() const;
  // [Printout]: what may go to the printer (see platform::PrintoutLimits).
  [[nodiscard]] std::optional<std::string> documentPages() const;
  [[nodiscard]] std::optional<std::string> postScript() const;
  [[nodiscard]] std::optional<std::string> jobMinutes() const;
  [[nodiscard]] std::optional<std::string> dailyPages() const;
  // [Settings]
  [[nodiscard]] std::optional<std::string> forwardNames() const;
  [[nodiscard]] std::optional<std::string> print() const;
  [[nodiscard]] std::optional<std::string> allMail() const;
  [[nodiscard]] std::optional<std::string> forward() const;
  [[nodiscard]] std::optional<std::string> interval() const;
  [[nodiscard]] std::optional<std::string> profile() const;
  // [Printout], never written by the program
  [[nodiscard]] std::optional<std::string> mailPages() const;

  // What the file holds that the program takes otherwise than its writer may
  // think (see platform::IniFinding), each with what is taken instead. The
  // options and the interval are taken as the window starts and reads them.
  [[nodiscard]] std::vector<platform::IniFinding> findings(const IntervalReading& interval) const;

  // Values to be written together (see write()), in the order they are given.
  class Changes {
   public:
    Changes& print(const std::string& value);
    Changes& allMail(const std::string& value);
    Changes& forward(const std::string& value);
    Changes& interval(const std::string& value);
    // Takes the forward item's caption and stores it from its 12th character
    // on (the names after "Forward to "). When the caption shows exactly
    // `names`, they are stored as joinTargets writes them, so that a name
    // holding a comma stays one name.
    Changes& forwardCaption(const std::string& caption, const std::vector<std::string>& names = {});

   private:
    friend class SettingsFile;
    Changes& set(const char* key, std::string value);

    std::vector<std::pair<const char*, std::string>> values_;
  };

  // Writes every value in one rewrite of the file, byte for byte as the same
  // writes one by one would leave it: the file goes to disk once, and a crash
  // leaves either all of the values or none.
  void write(const Changes& changes);

  // The keys the window writes back, as the file held them when it was read
  // and as the window then held them, so that the shut-down can tell a
  // change made in the window from an edit made to the file meanwhile.
  class Loaded {
   private:
    friend class SettingsFile;
    Changes window_;
    std::vector<std::optional<std::string>> file_;
  };
  // Notes what the file holds now under each key of `window`: the values the
  // window has just taken from it, as it would write them.
  [[nodiscard]] Loaded loaded(const Changes& window) const;

  // The keys of `loaded` whose value in the file is no longer the one it
  // held then: edited in the file since it was read.
  [[nodiscard]] std::vector<std::string> editedSince(const Loaded& loaded) const;
  // The file read again (SIGHUP): for each key edited in the file since
  // `before`, what the file holds now and what the window took from it
  // (`window`); every other key as it stood at `before`, so that a change
  // the window made meanwhile is still written at the shut-down.
  [[nodiscard]] Loaded reloaded(const Loaded& before, const Changes& window) const;

  // Writes, in one rewrite, only the keys whose value in `window` differs
  // from the one the window held at `loaded`: a key the window did not
  // change stays as the file has it, typos and edits made meanwhile
  // included. Where the window changed a key that was also edited in the
  // file meanwhile, the window's value wins. Gives a line for each key that
  // was edited in the file meanwhile, saying which value was kept.
  [[nodiscard]] std::vector<std::string> writeChanged(const Loaded& loaded, const Changes& window);

  // One value on its own.
  void writePrint(const std::string& value);
  void writeAllMail(const std::string& value);
  void writeForward(const std::string& value);
  void writeInterval(const std::string& value);
  void writeForwardCaption(const std::string& caption, const std::vector<std::string>& names = {});

  // Whether every write so far reached the file.
  [[nodiscard]] bool allWritten() const { return allWritten_; }

 private:
  [[nodiscard]] std::optional<std::string> read(const SettingsKey& key) const;

  platform::IniFile& ini_;
  bool allWritten_ = true;
};

// Why a [Scan] key could not be read, naming the file: it is not there (or
// cannot be looked at), or it lacks the key.
std::string missingScanKeyReason(const SettingsFile& file, const std::string& key);

// The sheets a mail's page may take, from a stored MailPages value: a whole
// number from 0 (no limit) on, blanks around it allowed. No value, or one
// that is no such number, gives the default.
int storedMailPages(const std::optional<std::string>& value);
// The [Printout] limits the file gives: each key that is missing or not a
// number of 0 up to 100000 (PostScript: "print" or "refuse", in any letter
// case) keeps its default.
platform::PrintoutLimits printoutLimits(const SettingsFile& file);

// Splits a stored target list into its names. Names are separated by a comma
// and the one character after it (the program writes ", "); names are not
// trimmed and empty pieces stay. A piece that begins with a double quote is
// one name up to the closing quote, commas included, and a doubled quote
// inside it stands for one.
std::vector<std::string> splitTargets(const std::string& text);

// The stored target list written the way splitTargets reads it: the names
// separated by ", ", each name that holds a comma or a double quote in
// double quotes (its own quotes doubled).
std::string joinTargets(const std::vector<std::string>& names);

// The stored target list as the forward item shows it: the quotes taken off,
// everything else as it stands.
std::string shownTargets(const std::string& text);

}  // namespace trevasse::settings
