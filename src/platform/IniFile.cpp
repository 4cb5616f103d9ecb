#include "platform/IniFile.h"

#include <optional>
#include <vector>

#include "base/WholeFile.h"
#include "platform/AtomicFile.h"
#include "platform/TextUtil.h"

namespace trevasse::platform {
namespace {

// One physical line of the file. `text` has no line ending; `ending` holds the
// one it had ("\n", "\r\n", nothing for a last line without one, or whatever
// carriage returns stood before the break or at the very end), so that a
// rewrite gives back every line byte for byte, the one it changes included.
struct Line {
  std::string text;
  std::string ending;
};

// Whether the line's ending holds a line break; a line without one (the
// last line, or one that ends in carriage returns alone) needs one before
// anything can follow it.
bool endsTheLine(const Line& line) { return line.ending.find('\n') != std::string::npos; }

std::vector<Line> splitLines(const std::string& content) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t newline = content.find('\n', start);
    const std::size_t stop = newline == std::string::npos ? content.size() : newline;
    // Carriage returns before the break (or before the end of the file) are
    // part of the ending, not of the value: writing a new value keeps them.
    std::size_t end = stop;
    while (end > start && content[end - 1] == '\r') --end;
    lines.push_back({content.substr(start, end - start),
                     content.substr(end, stop - end) + (newline == std::string::npos ? "" : "\n")});
    start = stop + 1;
  }
  return lines;
}

// An editor that saves UTF-8 may put a byte-order mark before the first line;
// it is no part of the line's text (the "[Scan]" behind it must be found).
std::string_view withoutByteOrderMark(std::string_view line) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (line.substr(0, kMark.size()) == kMark) line.remove_prefix(kMark.size());
  return line;
}

// The name of a "[section]" line, or nothing for any other line.
std::optional<std::string_view> sectionName(std::string_view line) {
  line = trimBlanks(withoutByteOrderMark(line));
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trimBlanks(line.substr(1, close - 1));
}

bool isComment(std::string_view line) {
  line = trimBlanks(line);
  return !line.empty() && line.front() == ';';
}

// Splits a "key=value" line at its first equals sign.
std::optional<std::pair<std::string_view, std::string_view>> keyAndValue(std::string_view line) {
  line = withoutByteOrderMark(line);
  if (isComment(line)) return std::nullopt;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return std::pair{trimBlanks(line.substr(0, equals)), trimBlanks(line.substr(equals + 1))};
}

// Where a section and a key stand in the file; indices into the lines.
struct Location {
  std::optional<std::size_t> section;  // the "[section]" line
  std::optional<std::size_t> key;      // the "key=value" line inside it
  std::size_t sectionEnd = 0;          // one past the section's last non-blank line
};

Location locate(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Location where;
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = lines[i].text;
    if (const auto name = sectionName(text)) {
      if (inside) break;  // the first section of that name is the one that counts
      inside = equalsIgnoringCase(*name, section);
      if (inside) {
        where.section = i;
        where.sectionEnd = i + 1;
      }
      continue;
    }
    if (!inside) continue;
    if (!trimBlanks(text).empty()) where.sectionEnd = i + 1;
    if (const auto pair = keyAndValue(text);
        pair && !where.key && equalsIgnoringCase(pair->first, key)) {
      where.key = i;
    }
  }
  return where;
}

std::string withoutLineBreaks(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return result;
}

// The file's lines; none when it cannot be read.
std::vector<Line> readLines(const std::filesystem::path& path) {
  std::string content;
  if (base::readWholeFile(path, content)) return {};
  return splitLines(content);
}

// Puts value under section/key in the lines. Each value is stored on the
// lines the one before it left, exactly as if the file had been written and
// read back in between, so that several values written together give the
// same bytes as the same values written one by one.
void storeValue(std::vector<Line>& lines, std::string_view section, std::string_view key,
                std::string_view value) {
  // New lines take the file's own line ending.
  std::string ending = "\n";
  if (!lines.empty() && lines.front().ending == "\r\n") ending = "\r\n";

  const std::string cleanKey = withoutLineBreaks(key);
  const std::string cleanValue = withoutLineBreaks(value);
  const Location where = locate(lines, section, cleanKey);

  if (where.key) {
    const std::string_view storedKey = keyAndValue(lines[*where.key].text)->first;
    lines[*where.key].text = std::string(storedKey) + "=" + cleanValue;
  } else if (where.section) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(where.sectionEnd),
                 Line{cleanKey + "=" + cleanValue, ending});
    // A section that ended the file without a line break gets one before the new key.
    Line& previous = lines[where.sectionEnd - 1];
    if (!endsTheLine(previous)) previous.ending += ending;
  } else {
    if (!lines.empty() && !endsTheLine(lines.back())) lines.back().ending += ending;
    lines.push_back({"[" + withoutLineBreaks(section) + "]", ending});
    lines.push_back({cleanKey + "=" + cleanValue, ending});
  }
}

}  // namespace

IniFile::IniFile(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path IniFile::pathOf(std::string_view fileName) const {
  return directory_ / std::filesystem::path(fileName).filename();
}

std::string IniFile::readValue(std::string_view section, std::string_view key,
                               std::string_view defaultText, std::size_t bufferSize,
                               std::string_view fileName) const {
  const std::size_t room = bufferSize == 0 ? 0 : bufferSize - 1;
  std::string_view found = defaultText;

  const std::vector<Line> lines = readLines(pathOf(fileName));
  if (!lines.empty()) {
    const Location where = locate(lines, section, key);
    if (where.key) found = keyAndValue(lines[*where.key].text)->second;
  }
  return std::string(firstCharacters(found, room));
}

std::vector<IniFile::FileLine> IniFile::lines(std::string_view fileName) const {
  std::vector<FileLine> seen;
  for (const Line& line : readLines(pathOf(fileName))) {
    FileLine& entry = seen.emplace_back();
    entry.number = seen.size();
    entry.text = withoutByteOrderMark(line.text);
    // The same tests in the same order as locate(), so that a line is seen
    // here as a read sees it.
    if (const auto name = sectionName(line.text)) {
      entry.kind = FileLine::Kind::kSection;
      entry.name = *name;
    } else if (isComment(entry.text)) {
      entry.kind = FileLine::Kind::kComment;
    } else if (trimBlanks(entry.text).empty()) {
      entry.kind = FileLine::Kind::kBlank;
    } else if (const auto pair = keyAndValue(line.text)) {
      entry.kind = FileLine::Kind::kKey;
      entry.name = pair->first;
      entry.value = pair->second;
    }
  }
  return seen;
}

bool IniFile::writeValue(std::string_view section, std::string_view key, std::string_view value,
                         std::string_view fileName) {
  const Entry entry{key, value};
  return writeValues(section, std::span(&entry, 1), fileName);
}

bool IniFile::writeValues(std::string_view section, std::span<const Entry> entries,
                          std::string_view fileName) {
  if (entries.empty()) return true;
  const std::filesystem::path path = pathOf(fileName);
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error) return false;

  std::vector<Line> lines = readLines(path);
  for (const Entry& entry : entries) storeValue(lines, section, entry.key, entry.value);

  std::string output;
  for (const Line& line : lines) output += line.text + line.ending;
  return !writeFileAtomically(path, output);
}

}  // namespace trevasse::platform
