/*
 * Turns the text of a mail date into seconds since 1970, and such seconds into a model::TimePoint.
 * One DateReader holds the only position in the text and moves it forward, so mailDateSeconds must
 * ask for the parts in the order they are written. Words become a month or a zone through small
 * tables, and the calendar day becomes a day count. A part that is malformed, or missing where it
 * is required, makes the whole result nothing.
 */
#include "mailstore/MailDate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "platform/TextUtil.h"

namespace trevasse::mailstore {
namespace {

// Reads a date-time from left to right, stepping over blanks, line folds
// and (nested) comments between its parts.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Tracks nesting by depth: an unclosed comment swallows the rest of the text, while a ")"
  // outside a comment stops the skipping.
  void skip() {
    int comment = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (comment > 0 && c == '\\') {
        // A backslash quotes the next character, so "\)" does not close the comment.
        at_ += 2;
      } else if (c == '(') {
        ++comment;
        ++at_;
      } else if (c == ')' && comment > 0) {
        --comment;
        ++at_;
      } else if (comment > 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at_;
      } else {
        break;
      }
    }
    // A backslash at the very end leaves at_ one past the text, where the substr in word() would
    // throw.
    at_ = std::min(at_, text_.size());
  }

  [[nodiscard]] bool done() {
    skip();
    return at_ >= text_.size();
  }

  // A run of letters, or nothing.
  std::string_view word() {
    skip();
    const std::size_t start = at_;
    while (at_ < text_.size() && isLetter(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  // A run of at most `most` digits and how many there were, or nothing.
  std::optional<std::int64_t> number(std::size_t most, std::size_t* digits = nullptr) {
    skip();
    const std::size_t start = at_;
    std::int64_t value = 0;
    while (at_ < text_.size() && isDigit(text_[at_]) && at_ - start < most) {
      value = value * 10 + (text_[at_] - '0');
      ++at_;
    }
    // A longer run of digits is refused, not split: number(2) on "123" gives nothing rather than
    // 12.
    if (at_ == start || (at_ < text_.size() && isDigit(text_[at_]))) return std::nullopt;
    if (digits != nullptr) *digits = at_ - start;
    return value;
  }

  bool take(char c) {
    skip();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  [[nodiscard]] char peek() {
    skip();
    // The end of the text reads as '\0', neither a sign nor a letter, so a missing zone stays at
    // 0.
    return at_ < text_.size() ? text_[at_] : '\0';
  }

 private:
  static bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Not a copy: the words handed out point into the caller's text.
  std::string_view text_;
  std::size_t at_ = 0;
};

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Only the first three letters count, so "Sept" and "November" match too; "nov" at index 10 gives
// 11.
std::optional<int> monthOf(std::string_view word) {
  if (word.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (platform::equalsIgnoringCase(word.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

bool isDayName(std::string_view word) {
  if (word.size() < 3) return false;
  for (const std::string_view day : kDays) {
    if (platform::equalsIgnoringCase(word.substr(0, 3), day)) return true;
  }
  return false;
}

// The offset from UTC, in minutes, of a zone name of RFC 822.
std::optional<int> namedZone(std::string_view name) {
  struct Zone {
    std::string_view name;
    int minutes;
  };
  static constexpr Zone kZones[] = {{"UT", 0},        {"UTC", 0},       {"GMT", 0},
                                    {"Z", 0},         {"EST", -5 * 60}, {"EDT", -4 * 60},
                                    {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60},
                                    {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const Zone& zone : kZones) {
    if (platform::equalsIgnoringCase(name, zone.name)) return zone.minutes;
  }
  // The military letters were defined with their signs reversed, so RFC 5322
  // says to take them as UTC.
  if (name.size() == 1) return 0;
  // An unknown longer name such as "CET" refuses the date instead of passing for UTC.
  return std::nullopt;
}

// Days from 1970-01-01 to a day of the proleptic Gregorian calendar, for any
// year an int64 can count (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day last. 14 Nov 2023 has era 5, yearOfEra
  // 23, dayOfYear 258 and dayOfEra 8658, which gives day 19675.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero; taking off 399 first rounds negative years down, so yearOfEra
  // stays within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

std::optional<std::int64_t> mailDateSeconds(std::string_view text) {
  DateReader reader(text);
  // [day-of-week ","]
  if (std::isalpha(static_cast<unsigned char>(reader.peek())) != 0) {
    if (!isDayName(reader.word())) return std::nullopt;
    (void)reader.take(',');
  }
  const std::optional<std::int64_t> day = reader.number(2);
  const std::optional<int> month = monthOf(reader.word());
  std::size_t yearDigits = 0;
  // Nine digits at most keep the seconds computed below far inside an int64.
  std::optional<std::int64_t> year = reader.number(9, &yearDigits);
  if (!day || !month || !year || *day < 1 || *day > 31) return std::nullopt;
  // The number of digits decides, not the value: "49" is 2049, "50" is 1950 and "123" is 2023, but
  // "0049" stays 49.
  if (yearDigits == 2) *year += *year < 50 ? 2000 : 1900;
  if (yearDigits == 3) *year += 1900;

  const std::optional<std::int64_t> hour = reader.number(2);
  if (!hour || !reader.take(':')) return std::nullopt;
  const std::optional<std::int64_t> minute = reader.number(2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  if (reader.take(':')) {
    const std::optional<std::int64_t> seconds = reader.number(2);
    if (!seconds) return std::nullopt;
    second = *seconds;
  }
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  second = std::min<std::int64_t>(second, 59);  // a leap second is shown as the one before

  int zone = 0;
  if (const char sign = reader.peek(); sign == '+' || sign == '-') {
    (void)reader.take(sign);
    std::size_t digits = 0;
    const std::optional<std::int64_t> offset = reader.number(4, &digits);
    if (!offset || digits != 4 || *offset % 100 > 59) return std::nullopt;
    // "-0630" is read as 630, split into 6 hours and 30 minutes, and becomes -390.
    zone = static_cast<int>(*offset / 100 * 60 + *offset % 100) * (sign == '-' ? -1 : 1);
  } else if (std::isalpha(static_cast<unsigned char>(sign)) != 0) {
    const std::optional<int> named = namedZone(reader.word());
    if (!named) return std::nullopt;
    zone = *named;
  }
  // Whatever follows the zone (a zone name after its number, as some
  // mailers write it) says nothing more.

  const std::int64_t days = daysFromCivil(*year, *month, static_cast<int>(*day));
  // The offset is subtracted to reach UTC: 09:55:06 at -0600 becomes 15:55:06.
  return days * 86400 + *hour * 3600 + *minute * 60 + second - std::int64_t{zone} * 60;
}

model::TimePoint clampedTimePoint(std::int64_t secondsSince1970) {
  using Duration = model::TimePoint::duration;
  using Seconds = std::chrono::seconds;
  // The limits are compared in whole seconds, before the conversion to finer ticks could overflow;
  // one second is given up at each end as margin.
  const std::int64_t most = std::chrono::duration_cast<Seconds>(Duration::max()).count() - 1;
  const std::int64_t least = std::chrono::duration_cast<Seconds>(Duration::min()).count() + 1;
  const std::int64_t held = std::clamp(secondsSince1970, least, most);
  return model::TimePoint(std::chrono::duration_cast<Duration>(Seconds(held)));
}

}  // namespace trevasse::mailstore
