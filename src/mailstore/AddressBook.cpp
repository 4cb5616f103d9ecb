#include "mailstore/AddressBook.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include "base/WholeFile.h"
#include "mailstore/Addresses.h"
#include "mailstore/HeaderText.h"
#include "model/MessagingError.h"
#include "platform/HexEscapes.h"
#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

// Whether a content line's value is quoted-printable, as vCard 2.1 writes
// it: "FN;ENCODING=QUOTED-PRINTABLE:..." or "FN;QUOTED-PRINTABLE:...".
bool isQuotedPrintable(std::string_view line) {
  const std::string head = platform::upperCase(line.substr(0, line.find(':')));
  return head.find("QUOTED-PRINTABLE") != std::string::npos;
}

// The lines of a vCard file, each folded line joined to the one before. A
// quoted-printable value that ends in "=" goes on, as vCard 2.1 has it, on
// the next line whatever that line starts with.
std::vector<std::string> unfoldedLines(std::string_view content) {
  std::vector<std::string> lines;
  bool softBreak = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (softBreak) {
      lines.back().pop_back();  // the "=" of the soft line break
      lines.back() += line;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      lines.back() += line.substr(1);
    } else {
      lines.emplace_back(line);
    }
    softBreak =
        !lines.back().empty() && lines.back().back() == '=' && isQuotedPrintable(lines.back());
    start = end + 1;
  }
  return lines;
}

// A quoted-printable value's bytes ("J=C3=BCrgen"). The soft line breaks
// are gone by now (unfoldedLines), so only "=HH" escapes are left.
std::string quotedPrintableDecoded(std::string_view value) {
  return platform::hexEscapesDecoded(value, '=');
}

std::string unescaped(std::string_view value) {
  std::string result;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      result.push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else {
      result.push_back(value[i]);
    }
  }
  return result;
}

// A content line "group.NAME;param=x:value" split into its upper-case name,
// its parameters and its value; the value starts after the first colon that
// is not inside a quoted parameter.
struct ContentLine {
  std::string name;
  std::string parameters;
  std::string value;
};

std::optional<ContentLine> splitContentLine(std::string_view line) {
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, colon);
  const std::size_t semicolon = head.find(';');
  std::string_view name = head.substr(0, semicolon);
  if (const std::size_t dot = name.find('.'); dot != std::string_view::npos)
    name = name.substr(dot + 1);
  return ContentLine{platform::upperCase(platform::trimBlanks(name)),
                     semicolon == std::string_view::npos
                         ? std::string()
                         : platform::upperCase(head.substr(semicolon)),
                     std::string(line.substr(colon + 1))};
}

bool isPreferred(std::string_view parameters) {
  return parameters.find("PREF") != std::string_view::npos;
}

}  // namespace

std::vector<AddressBookEntry> parseVCards(std::string_view content) {
  std::vector<AddressBookEntry> entries;
  bool inCard = false;
  std::string name;
  std::string address;
  bool preferred = false;
  for (const std::string& line : unfoldedLines(content)) {
    const auto property = splitContentLine(line);
    if (!property) continue;
    const std::string value(platform::trimBlanks(property->value));
    if (property->name == "BEGIN" && platform::equalsIgnoringCase(value, "VCARD")) {
      inCard = true;
      name.clear();
      address.clear();
      preferred = false;
    } else if (!inCard) {
      continue;
    } else if (property->name == "END") {
      inCard = false;
      if (address.empty()) continue;
      entries.push_back({name.empty() ? address : name, address, addressTypeOf(address)});
    } else if (property->name == "FN") {
      // vCard 2.1 writes names outside ASCII quoted-printable, in the
      // charset its CHARSET parameter names (most often UTF-8).
      const std::string decoded = property->parameters.find("QUOTED-PRINTABLE") != std::string::npos
                                      ? textAsUtf8(quotedPrintableDecoded(value))
                                      : textAsUtf8(value);
      name = std::string(platform::trimBlanks(unescaped(decoded)));
    } else if (property->name == "EMAIL") {
      const std::string candidate(platform::trimBlanks(unescaped(value)));
      if (candidate.empty()) continue;
      if (address.empty() || (!preferred && isPreferred(property->parameters))) {
        address = candidate;
        preferred = isPreferred(property->parameters);
      }
    }
  }
  return entries;
}

AddressBook::AddressBook(std::filesystem::path file) : file_(std::move(file)) {}

std::vector<AddressBookEntry> AddressBook::entries() const {
  if (file_.empty()) return {};
  std::string content;
  if (const std::error_code error = base::readWholeFile(file_, content)) {
    throw model::MessagingError("address book: " + file_.string() + ": " + error.message());
  }
  return parseVCards(content);
}

AddressBookEntry AddressBook::resolve(std::string_view name, std::string_view address) const {
  const std::vector<AddressBookEntry> all = entries();
  const bool byAddress = !platform::trimBlanks(address).empty();
  const OneOffAddress wanted = parseOneOff(address);
  const AddressBookEntry* match = nullptr;
  int matches = 0;
  for (const AddressBookEntry& entry : all) {
    const bool hit = byAddress
                         ? (platform::equalsIgnoringCase(entry.type, wanted.type) &&
                            entry.address == wanted.address)
                         : platform::equalsIgnoringCase(entry.name, platform::trimBlanks(name));
    if (hit) {
      match = &entry;
      ++matches;
    }
  }
  const std::string which = byAddress ? std::string(address) : std::string(name);
  if (matches == 0) {
    throw model::MessagingError("address book: " + which + ": no entry matches", true);
  }
  if (matches > 1) {
    throw model::MessagingError("address book: " + which + ": more than one entry matches", true);
  }
  return *match;
}

}  // namespace trevasse::mailstore
