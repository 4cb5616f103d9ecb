// A failure that comes back at every tick is written once, then once an hour
// with a count, and its end once.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/FailureLog.h"

namespace trevasse::platform {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Texts = std::vector<std::string>;

// 2026-12-20 08:12:00 UTC.
const std::chrono::system_clock::time_point kStart{seconds(1797754320)};

// A log whose clock and output are held in memory. Both functions capture this, so a rig must not
// be copied or moved, and now and written stand before log so that they exist first and outlive
// it.
class FailureLogRig {
 public:
  // The repeat lines give the time of day an outage began, such as 08:12, so the zone is fixed to
  // UTC, in which kStart is stated.
  FailureLogRig() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::chrono::system_clock::time_point now = kStart;
  Texts written;
  FailureLog log{[this] { return now; },
                 [this](std::string_view line) { written.emplace_back(line); }};
};

constexpr const char* kDown = "imap: office: cannot connect";
constexpr const char* kUp = "imap: office: connected again";

// One step of an outage: the clock moves to kStart plus at, then the log hears of a failure or,
// when failure is null, of a recovery.
struct Event {
  seconds at;            // after the start
  const char* failure;   // the failure line, or nothing: the place works again
  const char* expected;  // the line written, or nothing
};

struct OutageCase {
  const char* name;
  std::vector<Event> events;
};

// Counts include the first failure: by 1 h it came at 0 s, 4 s and 1 h, hence 3 times, and by 2 h
// twice more, hence 5. The end measures from the first failure, not from the last line written.
const OutageCase kOutages[] = {
    {"the first time it is written as it stands", {{seconds(0), kDown, kDown}}},
    {"repeated within the hour it is counted, not written",
     {{seconds(0), kDown, kDown}, {seconds(4), kDown, nullptr}, {minutes(59), kDown, nullptr}}},
    {"after an hour it is written with how often it came",
     {{seconds(0), kDown, kDown},
      {seconds(4), kDown, nullptr},
      {hours(1), kDown, "imap: office: cannot connect (still, 3 times since 08:12)"},
      {hours(1) + seconds(4), kDown, nullptr},
      {hours(2), kDown, "imap: office: cannot connect (still, 5 times since 08:12)"}}},
    {"its end is one line with how long it lasted",
     {{seconds(0), kDown, kDown},
      {hours(3), kDown, "imap: office: cannot connect (still, 2 times since 08:12)"},
      {hours(3) + minutes(4), nullptr, "imap: office: connected again after 3 h 4 min"},
      {hours(3) + minutes(5), nullptr, nullptr}}},
    {"another failure at the place is written at once, and the end counts the whole outage",
     {{seconds(0), kDown, kDown},
      {minutes(10), "imap: office: timed out", "imap: office: timed out"},
      {minutes(20), nullptr, "imap: office: connected again after 20 min"}}},
    {"after its end the same failure is new again",
     {{seconds(0), kDown, kDown},
      {seconds(4), nullptr, "imap: office: connected again after 4 s"},
      {seconds(8), kDown, kDown}}},
    {"a place that never failed writes no end", {{seconds(0), nullptr, nullptr}}},
};

TEST(FailureLog, WritesAFailureOnceThenHourlyAndItsEndOnce) {
  for (const OutageCase& c : kOutages) {
    SCOPED_TRACE(c.name);
    FailureLogRig rig;
    for (const Event& event : c.events) {
      rig.now = kStart + event.at;
      // Emptied before each event, so the comparison covers that event alone and a surplus line
      // fails as well as a missing one.
      rig.written.clear();
      if (event.failure != nullptr) {
        rig.log.failed("mail store", event.failure);
      } else {
        rig.log.recovered("mail store", kUp);
      }
      EXPECT_EQ(rig.written, event.expected != nullptr ? Texts{event.expected} : Texts{})
          << "at " << event.at.count() << " s";
    }
  }
}

TEST(FailureLog, PlacesAreCountedApartAndAForgottenOneEndsSilently) {
  FailureLogRig rig;
  rig.log.failed("fax-1 attachment 1", "print: a.pdf: no default print queue");
  rig.log.failed("fax-2 attachment 1", "print: a.pdf: no default print queue");
  EXPECT_EQ(rig.written.size(), 2U) << "the same text at another place is another failure";

  // Forgetting closes the place without a line: the recovery that follows returns false and the
  // count stays at 2, while the other place still fails.
  rig.log.forget("fax-1 attachment 1");
  EXPECT_FALSE(rig.log.failing("fax-1 attachment 1"));
  EXPECT_FALSE(rig.log.recovered("fax-1 attachment 1", "print: a.pdf: succeeded"));
  EXPECT_TRUE(rig.log.failing("fax-2 attachment 1"));
  EXPECT_EQ(rig.written.size(), 2U);
}

TEST(FailureLog, AnOutageIsToldOnceWhenItHasLastedAnHourAndAgainOnlyAfterItsEnd) {
  FailureLogRig rig;
  Texts told;
  rig.log.onLongOutage([&](const std::string& place, const std::string& line,
                           std::chrono::system_clock::time_point began) {
    // The start is told as 0 when it equals kStart and as 1 otherwise, which keeps clock values
    // out of the expected texts.
    told.push_back(place + " | " + line + " | " + std::to_string((began - kStart).count() != 0));
  });
  const auto failAt = [&](seconds at, const char* line) {
    rig.now = kStart + at;
    rig.log.failed("mail store", line);
  };
  failAt(seconds(0), kDown);
  failAt(minutes(59), kDown);
  EXPECT_TRUE(told.empty()) << "59 minutes is no long outage yet";
  // The first failure past the hour triggers the telling, with its own text and not the one the
  // outage began with.
  failAt(hours(1) + seconds(4), "imap: office: timed out");
  EXPECT_EQ(told, Texts{"mail store | imap: office: timed out | 0"})
      << "told with its failure now and the time the outage began";
  failAt(hours(5), kDown);
  EXPECT_EQ(told.size(), 1U) << "one outage, one word";

  rig.log.failed("fax-1 attachment 1", "print: a.pdf: no default print queue");
  rig.log.recovered("mail store", kUp);
  // This outage begins at 5 h 4 s, so at 6 h it is 59 min 56 s old and not told; 4 s later it is
  // exactly an hour old and is.
  failAt(hours(5) + seconds(4), kDown);
  failAt(hours(6), kDown);
  EXPECT_EQ(told.size(), 1U) << "a new outage counts its hour afresh";
  failAt(hours(6) + seconds(4), kDown);
  ASSERT_EQ(told.size(), 2U);
  EXPECT_EQ(told[1], "mail store | imap: office: cannot connect | 1");
}

TEST(FailureLog, SpansAndHeadsReadAsTheLogWritesThem) {
  EXPECT_EQ(durationText(seconds(25)), "25 s");
  EXPECT_EQ(durationText(minutes(4) + seconds(59)), "4 min");
  EXPECT_EQ(durationText(hours(3) + minutes(4)), "3 h 4 min");
  // 53 hours are 2 times 24 plus 5.
  EXPECT_EQ(durationText(hours(53)), "2 d 5 h");
  EXPECT_EQ(durationText(seconds(-3)), "0 s") << "a clock set back";

  // With three parts the last is dropped; a text with a single colon is kept whole.
  EXPECT_EQ(failureHead("imap: office: cannot connect: refused"), "imap: office");
  EXPECT_EQ(failureHead("print: a.pdf"), "print: a.pdf");
  EXPECT_EQ(failureHead("no parts at all"), "no parts at all");
}

}  // namespace
}  // namespace trevasse::platform
