// The check of Trevasse.ini: which sections and keys the program reads, and
// which values each of them takes as meant.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/TextUtil.h"
#include "settings/SettingsFile.h"

namespace trevasse::settings {
namespace {

// The largest count [Printout] takes; see printoutLimits.
constexpr std::uint64_t kMostCount = 100000;

std::optional<platform::IniVerdict> unlessOneOf(std::string_view value, const char* first,
                                                const char* second, std::string taken) {
  if (platform::equalsIgnoringCase(value, first) || platform::equalsIgnoringCase(value, second)) {
    return std::nullopt;
  }
  return platform::IniVerdict{.expected = std::string("is neither ") + first + " nor " + second,
                              .taken = std::move(taken)};
}

// A count of `unit` from `least` to `most`, blanks around it allowed.
std::optional<platform::IniVerdict> unlessCount(std::string_view value, std::uint64_t least,
                                                std::uint64_t most, const char* unit,
                                                const std::string& taken) {
  const std::optional<std::uint64_t> count = platform::wholeNumber(value, most + 1);
  if (count && *count >= least && *count <= most) return std::nullopt;
  return platform::IniVerdict{.expected = std::string("is not a number of ") + unit + " from " +
                                          std::to_string(least) + " to " + std::to_string(most),
                              .taken = "taken as " + taken};
}

bool is(const SettingsKey& key, const SettingsKey& other) {
  return std::strcmp(key.section, other.section) == 0 && std::strcmp(key.key, other.key) == 0;
}

}  // namespace

std::vector<platform::IniFinding> SettingsFile::findings(const IntervalReading& interval) const {
  // What the file's [Printout] section is taken as, read once for every
  // check that tells it.
  const platform::PrintoutLimits limits = printoutLimits(*this);
  const auto count = [&limits](const char* unit,
                               int platform::PrintoutLimits::*limit) -> platform::IniValueCheck {
    return [taken = std::to_string(limits.*limit), unit](std::string_view value) {
      return unlessCount(value, 0, kMostCount, unit, taken);
    };
  };
  // Each option starts off in the window, and a value that is neither word
  // leaves it so.
  const platform::IniValueCheck option = [](std::string_view value) {
    return unlessOneOf(value, "True", "False", "taken as False");
  };

  const auto checkOf = [&](const SettingsKey& key) -> platform::IniValueCheck {
    if (is(key, keys::kMethod)) {
      return [](std::string_view value) {
        return unlessOneOf(value, "EMAIL", "DOCUMENTTYPE", "no message is taken for a fax");
      };
    }
    if (is(key, keys::kDocumentPages)) {
      return count("pages", &platform::PrintoutLimits::documentPages);
    }
    if (is(key, keys::kJobMinutes)) {
      return count("minutes", &platform::PrintoutLimits::jobMinutes);
    }
    if (is(key, keys::kDailyPages)) {
      return count("pages", &platform::PrintoutLimits::dailyPages);
    }
    if (is(key, keys::kMailPages)) {
      return [this](std::string_view value) {
        return unlessCount(value, 0, kMostCount, "sheets",
                           std::to_string(storedMailPages(mailPages())));
      };
    }
    if (is(key, keys::kPostScript)) {
      return [postScript = limits.postScript](std::string_view value) {
        return unlessOneOf(value, "print", "refuse",
                           postScript ? "taken as print" : "taken as refuse");
      };
    }
    if (is(key, keys::kPrint) || is(key, keys::kAllMail) || is(key, keys::kForward)) return option;
    if (is(key, keys::kInterval)) {
      return [&interval](std::string_view value) {
        const int taken = interval.milliseconds(value).value_or(interval.otherwise);
        return unlessCount(value, 1, 65535, "milliseconds", std::to_string(taken));
      };
    }
    return {};  // [Scan] Param, Name and Profile take any text
  };

  platform::IniVocabulary vocabulary;
  for (const SettingsKey& key : kEverySettingsKey) {
    auto section = std::find_if(
        vocabulary.sections.begin(), vocabulary.sections.end(),
        [&](const platform::IniSectionRule& rule) { return rule.name == key.section; });
    if (section == vocabulary.sections.end()) {
      section = vocabulary.sections.insert(section, {.name = key.section});
    }
    section->keys.push_back({.name = key.key, .check = checkOf(key)});
  }
  return platform::checkIniFile(ini_, kFileName, vocabulary);
}

}  // namespace trevasse::settings
