#include "platform/IniCheck.h"

#include <algorithm>
#include <map>

#include "platform/TextUtil.h"

namespace trevasse::platform {
namespace {

using Kind = IniFile::FileLine::Kind;

// The optimal string alignment distance: letters added, left out, changed,
// or two neighbours swapped, each counting one. Names are short, so the
// whole table is cheap.
std::size_t typoDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// A person's note: "#" is no comment to the engine, but no key the
// programs read begins with it, so a "#" line is never read as anything.
bool isNote(const IniFile::FileLine& line) { return trimBlanks(line.text).starts_with('#'); }

const IniKeyRule* keyRule(const IniSectionRule& section, std::string_view key) {
  const auto found =
      std::find_if(section.keys.begin(), section.keys.end(),
                   [&](const IniKeyRule& rule) { return equalsIgnoringCase(rule.name, key); });
  return found == section.keys.end() ? nullptr : &*found;
}

std::vector<std::string> keyNames(const IniSectionRule& section) {
  std::vector<std::string> names;
  for (const IniKeyRule& rule : section.keys) names.push_back(rule.name);
  return names;
}

// The walk through one file: which section the lines stand in, and which
// sections and keys have been seen where.
class Checker {
 public:
  Checker(const IniFile& ini, std::string_view fileName, const IniVocabulary& vocabulary)
      : file_(ini.pathOf(fileName)), fileName_(fileName), vocabulary_(vocabulary) {}

  std::vector<IniFinding> run(const std::vector<IniFile::FileLine>& lines) {
    for (const IniFile::FileLine& line : lines) {
      switch (line.kind) {
        case Kind::kBlank:
        case Kind::kComment:
          break;
        case Kind::kSection:
          section(line);
          break;
        case Kind::kKey:
          if (!isNote(line)) key(line);
          break;
        case Kind::kOther:
          if (!isNote(line)) unreadable(line);
          break;
      }
    }
    return std::move(findings_);
  }

 private:
  enum class Place {
    kBeforeAnySection,
    kChecked,  // a known section, read by its readers
    kIgnored,  // an unknown section, or one that stood before: no reader sees its keys
  };

  void add(const IniFile::FileLine& line, std::string found, std::string expected,
           std::string taken) {
    findings_.push_back({.file = file_,
                         .line = line.number,
                         .found = std::move(found),
                         .expected = std::move(expected),
                         .taken = std::move(taken)});
  }

  void section(const IniFile::FileLine& line) {
    const std::string shown = "[" + line.name + "]";
    const auto [earlier, first] = sections_.try_emplace(upperCase(line.name), line.number);
    if (!first) {
      add(line, shown, "stands at line " + std::to_string(earlier->second) + " already",
          "only the first is read, the keys of this one are ignored");
      place_ = Place::kIgnored;
      return;
    }
    const auto known = std::find_if(
        vocabulary_.sections.begin(), vocabulary_.sections.end(),
        [&](const IniSectionRule& rule) { return equalsIgnoringCase(rule.name, line.name); });
    if (known != vocabulary_.sections.end()) {
      enter(*known, shown);
    } else if (vocabulary_.otherSections) {
      enter(*vocabulary_.otherSections, vocabulary_.otherSectionsCalled);
    } else {
      std::vector<std::string> names;
      for (const IniSectionRule& rule : vocabulary_.sections) names.push_back(rule.name);
      add(line, shown, "is not a section of " + fileName_ + didYouMean(line.name, names),
          "its keys are ignored");
      place_ = Place::kIgnored;
    }
  }

  void enter(const IniSectionRule& rule, std::string called) {
    current_ = &rule;
    called_ = std::move(called);
    keys_.clear();
    place_ = Place::kChecked;
  }

  void key(const IniFile::FileLine& line) {
    // An unknown key's value is not repeated: it may be anything, a
    // password included.
    const std::string bare = line.name + "=";
    if (place_ == Place::kBeforeAnySection) {
      add(line, bare, "stands before any section" + belongsIn(line.name), "ignored");
      return;
    }
    if (place_ == Place::kIgnored) return;
    const IniKeyRule* rule = keyRule(*current_, line.name);
    if (rule == nullptr) {
      std::optional<std::string> near = closeMatch(line.name, keyNames(*current_));
      add(line, bare,
          "is not a key of " + called_ +
              (near ? " (did you mean " + *near + "?)" : belongsIn(line.name)),
          "ignored");
      return;
    }
    const auto [earlier, first] = keys_.try_emplace(upperCase(line.name), line.number);
    if (!first) {
      add(line, bare, "stands at line " + std::to_string(earlier->second) + " already",
          "only the first is read, this one is ignored");
      return;
    }
    if (!rule->check) return;
    if (std::optional<IniVerdict> verdict = rule->check(line.value)) {
      add(line, line.name + "=" + line.value, std::move(verdict->expected),
          std::move(verdict->taken));
    }
  }

  void unreadable(const IniFile::FileLine& line) {
    const std::string_view text = trimBlanks(line.text);
    // A section line that lost its bracket cannot hide a secret, and it is
    // the one worth showing: every key below it now counts for the section
    // above.
    const bool sectionLike = text.starts_with('[');
    add(line, sectionLike || !vocabulary_.mayHoldSecrets ? std::string(text) : "the line",
        "is neither a [section], a key=value, a comment nor blank",
        sectionLike ? "ignored, and the keys below it stay in the section above" : "ignored");
  }

  std::string didYouMean(std::string_view name, std::span<const std::string> known) const {
    const std::optional<std::string> near = closeMatch(name, known);
    return near ? " (did you mean " + *near + "?)" : "";
  }

  // " (it belongs in [Settings])" for a key that stands in the wrong section.
  std::string belongsIn(std::string_view key) const {
    for (const IniSectionRule& rule : vocabulary_.sections) {
      if (&rule != current_ && keyRule(rule, key) != nullptr) {
        return " (it belongs in [" + rule.name + "])";
      }
    }
    return "";
  }

  std::filesystem::path file_;
  std::string fileName_;
  const IniVocabulary& vocabulary_;
  Place place_ = Place::kBeforeAnySection;
  const IniSectionRule* current_ = nullptr;
  std::string called_;
  // Upper-cased names and the line each was first seen on.
  std::map<std::string, std::size_t> sections_;
  std::map<std::string, std::size_t> keys_;
  std::vector<IniFinding> findings_;
};

}  // namespace

std::string IniFinding::text() const {
  return file.string() + ":" + std::to_string(line) + ": " + found + " " + expected + "; " + taken;
}

std::vector<IniFinding> checkIniFile(const IniFile& ini, std::string_view fileName,
                                     const IniVocabulary& vocabulary) {
  return Checker(ini, fileName, vocabulary).run(ini.lines(fileName));
}

std::optional<std::string> closeMatch(std::string_view name, std::span<const std::string> known) {
  const std::string wanted = upperCase(name);
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const std::string& candidate : known) {
    const std::size_t distance = typoDistance(wanted, upperCase(candidate));
    const std::size_t allowed = candidate.size() <= 4 ? 1 : 2;
    if (distance == 0 || distance > allowed) continue;
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace trevasse::platform
