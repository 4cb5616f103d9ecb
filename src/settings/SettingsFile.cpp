#include "settings/SettingsFile.h"

#include <algorithm>

#include "platform/TextUtil.h"

namespace trevasse::settings {
namespace {

// The room of the read buffer: 255 characters, of which the last holds the
// terminating zero.
constexpr std::size_t kReadBufferSize = 255;

// What the INI engine gives for a missing file, section or key. It never
// leaves this file: a stored value that happens to read the same counts as
// missing too, as it always has.
constexpr const char* kMissing = "Not Found";

// One name of a stored target list, and the separator that followed it
// (empty after the last).
struct TargetPiece {
  std::string name;
  std::string separator;
};

// Reads the list piece by piece. A quoted piece whose closing quote is
// missing is read as if unquoted, as every list was before names got quotes.
std::vector<TargetPiece> targetPieces(std::string_view text) {
  std::vector<TargetPiece> pieces;
  std::size_t at = 0;
  while (true) {
    TargetPiece piece;
    std::size_t next = at;
    bool quoted = false;
    if (at < text.size() && text[at] == '"') {
      std::string name;
      for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] != '"') {
          name += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          name += '"';
          ++i;
        } else {
          quoted = true;
          next = i + 1;
          break;
        }
      }
      if (quoted) piece.name = std::move(name);
    }
    const std::size_t comma = text.find(',', next);
    piece.name += text.substr(next, comma == std::string_view::npos ? comma : comma - next);
    if (comma == std::string_view::npos) {
      pieces.push_back(std::move(piece));
      return pieces;
    }
    // The separator is the comma and the one character after it, whatever
    // that character is.
    const std::size_t end = std::min(text.size(), comma + 2);
    piece.separator = text.substr(comma, end - comma);
    pieces.push_back(std::move(piece));
    at = end;
  }
}

bool needsQuotes(std::string_view name) { return name.find_first_of(",\"") != name.npos; }

}  // namespace

std::optional<std::string> SettingsFile::read(const SettingsKey& key) const {
  const std::string value =
      ini_.readValue(key.section, key.key, kMissing, kReadBufferSize, kFileName);
  if (value == kMissing) return std::nullopt;
  return value;
}

void SettingsFile::write(const Changes& changes) {
  std::vector<platform::IniFile::Entry> entries;
  entries.reserve(changes.values_.size());
  for (const auto& [key, value] : changes.values_) entries.push_back({key, value});
  // A failed write leaves the old file in place and the program carries on;
  // the shut-down says so instead of "settings written".
  if (!ini_.writeValues(kWrittenSection, entries, kFileName)) allWritten_ = false;
}

namespace {

// What the shut-down says of a key edited in the file while the station
// ran: `now` is what the file holds, `written` the window's value when the
// window's change went over the edit.
std::string editNote(const std::string& file, std::string_view key,
                     const std::optional<std::string>& now,
                     const std::optional<std::string>& written) {
  const std::string name(key);
  if (!written) {
    return now ? file + ": kept " + name + "=" + *now + ", edited in the file while the station ran"
               : file + ": left " + name + " out, removed from the file while the station ran";
  }
  return file + ": " + name + "=" + *written + " from the window replaces " +
         (now ? name + "=" + *now + ", edited" : "the removal of " + name + " made") +
         " in the file while the station ran";
}

}  // namespace

SettingsFile::Loaded SettingsFile::loaded(const Changes& window) const {
  Loaded loaded;
  loaded.window_ = window;
  for (const auto& [key, value] : window.values_) {
    loaded.file_.push_back(read({kWrittenSection, key}));
  }
  return loaded;
}

std::vector<std::string> SettingsFile::editedSince(const Loaded& loaded) const {
  std::vector<std::string> edited;
  for (std::size_t i = 0; i < loaded.window_.values_.size(); ++i) {
    const char* key = loaded.window_.values_[i].first;
    if (read({kWrittenSection, key}) != loaded.file_[i]) edited.emplace_back(key);
  }
  return edited;
}

SettingsFile::Loaded SettingsFile::reloaded(const Loaded& before, const Changes& window) const {
  Loaded after = before;
  for (std::size_t i = 0; i < after.window_.values_.size(); ++i) {
    auto& [key, held] = after.window_.values_[i];
    std::optional<std::string> now = read({kWrittenSection, key});
    if (now == after.file_[i]) continue;
    const auto taken = std::find_if(
        window.values_.begin(), window.values_.end(),
        [key = key](const auto& entry) { return std::string_view(entry.first) == key; });
    if (taken != window.values_.end()) held = taken->second;
    after.file_[i] = std::move(now);
  }
  return after;
}

std::vector<std::string> SettingsFile::writeChanged(const Loaded& loaded, const Changes& window) {
  Changes changed;
  std::vector<std::string> notes;
  const std::string file = path().string();
  for (const auto& [key, value] : window.values_) {
    const auto then = std::find_if(
        loaded.window_.values_.begin(), loaded.window_.values_.end(),
        [key = key](const auto& entry) { return std::string_view(entry.first) == key; });
    const std::optional<std::string> now = read({kWrittenSection, key});
    // A key the window did not hold at the load is the window's own, as
    // every key was before edits were kept.
    const bool held = then != loaded.window_.values_.end();
    const bool inWindow = !held || then->second != value;
    const bool inFile =
        held &&
        now != loaded.file_[static_cast<std::size_t>(then - loaded.window_.values_.begin())];
    if (!inWindow) {
      if (inFile) notes.push_back(editNote(file, key, now, std::nullopt));
      continue;
    }
    // The file already says what the window would write (a read gives the
    // value without the blanks around it).
    if (now == platform::trimBlanks(value)) continue;
    changed.set(key, value);
    if (inFile) notes.push_back(editNote(file, key, now, value));
  }
  write(changed);
  return notes;
}

std::optional<std::string> SettingsFile::scanMethod() const { return read(keys::kMethod); }
std::optional<std::string> SettingsFile::scanParam() const { return read(keys::kParam); }
std::optional<std::string> SettingsFile::documentPages() const {
  return read(keys::kDocumentPages);
}
std::optional<std::string> SettingsFile::postScript() const { return read(keys::kPostScript); }
std::optional<std::string> SettingsFile::jobMinutes() const { return read(keys::kJobMinutes); }
std::optional<std::string> SettingsFile::dailyPages() const { return read(keys::kDailyPages); }
std::optional<std::string> SettingsFile::forwardNames() const { return read(keys::kName); }
std::optional<std::string> SettingsFile::print() const { return read(keys::kPrint); }
std::optional<std::string> SettingsFile::allMail() const { return read(keys::kAllMail); }
std::optional<std::string> SettingsFile::forward() const { return read(keys::kForward); }
std::optional<std::string> SettingsFile::interval() const { return read(keys::kInterval); }
std::optional<std::string> SettingsFile::profile() const { return read(keys::kProfile); }
std::optional<std::string> SettingsFile::mailPages() const { return read(keys::kMailPages); }

SettingsFile::Changes& SettingsFile::Changes::set(const char* key, std::string value) {
  values_.emplace_back(key, std::move(value));
  return *this;
}

SettingsFile::Changes& SettingsFile::Changes::print(const std::string& value) {
  return set(keys::kPrint.key, value);
}
SettingsFile::Changes& SettingsFile::Changes::allMail(const std::string& value) {
  return set(keys::kAllMail.key, value);
}
SettingsFile::Changes& SettingsFile::Changes::forward(const std::string& value) {
  return set(keys::kForward.key, value);
}
SettingsFile::Changes& SettingsFile::Changes::interval(const std::string& value) {
  return set(keys::kInterval.key, value);
}

SettingsFile::Changes& SettingsFile::Changes::forwardCaption(
    const std::string& caption, const std::vector<std::string>& names) {
  // The caption's first 11 characters are its prefix "Forward to ".
  const std::string shown = caption.substr(platform::firstCharacters(caption, 11).size());
  std::string plain;
  for (std::size_t i = 0; i < names.size(); ++i) plain += (i == 0 ? "" : ", ") + names[i];
  return set(keys::kName.key, !names.empty() && plain == shown ? joinTargets(names) : shown);
}

void SettingsFile::writePrint(const std::string& value) { write(Changes().print(value)); }
void SettingsFile::writeAllMail(const std::string& value) { write(Changes().allMail(value)); }
void SettingsFile::writeForward(const std::string& value) { write(Changes().forward(value)); }
void SettingsFile::writeInterval(const std::string& value) { write(Changes().interval(value)); }
void SettingsFile::writeForwardCaption(const std::string& caption,
                                       const std::vector<std::string>& names) {
  write(Changes().forwardCaption(caption, names));
}

std::string missingScanKeyReason(const SettingsFile& file, const std::string& key) {
  const std::filesystem::path path = file.path();
  std::error_code error;
  const bool there = std::filesystem::exists(path, error);
  if (error) return path.string() + ": cannot be read: " + error.message();
  if (!there) return path.string() + ": no such file";
  return path.string() + ": no " + key + " in the [Scan] section";
}

int storedMailPages(const std::optional<std::string>& value) {
  if (!value) return MailPageLimit::kDefaultSheets;
  // More sheets than any paper tray holds is as good as no limit at all.
  constexpr int kMost = 100000;
  const std::optional<std::uint64_t> sheets = platform::wholeNumber(*value, kMost);
  return sheets ? static_cast<int>(*sheets) : MailPageLimit::kDefaultSheets;
}

namespace {

// A count of 0 up to 100000, blanks around it allowed; else `otherwise`.
int countOr(const std::optional<std::string>& value, int otherwise) {
  constexpr int kMost = 100000;
  const std::optional<std::uint64_t> count =
      value ? platform::wholeNumber(*value, kMost + 1) : std::nullopt;
  return count && *count <= kMost ? static_cast<int>(*count) : otherwise;
}

}  // namespace

platform::PrintoutLimits printoutLimits(const SettingsFile& file) {
  platform::PrintoutLimits limits;
  limits.documentPages = countOr(file.documentPages(), limits.documentPages);
  limits.jobMinutes = countOr(file.jobMinutes(), limits.jobMinutes);
  limits.dailyPages = countOr(file.dailyPages(), limits.dailyPages);
  if (const std::optional<std::string> postScript = file.postScript()) {
    if (platform::equalsIgnoringCase(*postScript, "print")) limits.postScript = true;
    if (platform::equalsIgnoringCase(*postScript, "refuse")) limits.postScript = false;
  }
  return limits;
}

std::vector<std::string> splitTargets(const std::string& text) {
  std::vector<std::string> names;
  for (TargetPiece& piece : targetPieces(text)) names.push_back(std::move(piece.name));
  return names;
}

std::string joinTargets(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (&name != &names.front()) text += ", ";
    if (!needsQuotes(name)) {
      text += name;
      continue;
    }
    text += '"';
    for (const char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    text += '"';
  }
  return text;
}

std::string shownTargets(const std::string& text) {
  std::string shown;
  for (const TargetPiece& piece : targetPieces(text)) shown += piece.name + piece.separator;
  return shown;
}

}  // namespace trevasse::settings
