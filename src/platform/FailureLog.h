#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace trevasse::platform {

// The log of failures that come back at every tick: a mail server that is
// down, a message's step that keeps failing, a copy the transport will not
// take. Written at every tick they would bury everything else (900 lines an
// hour at a 4 s interval), so each is written
//   - the first time, as it stands;
//   - then at most once an hour, with how often it came since:
//     "imap: office: cannot connect (still, 900 times since 08:12)";
//   - and once at its end, with how long it lasted:
//     "imap: office: connected again after 3 h 4 min".
//
// A failure is told by its `place` (what fails: the mail store, one step of
// one message) and its line. The same line again at the same place is counted;
// another line there is a new failure and written at once, but the place's
// outage goes on, so its end tells the whole time since it began.
class FailureLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Writer = std::function<void(std::string_view)>;
  // Told of an outage that has lasted an hour: its place, its failure now
  // and when it began. It must not throw.
  using LongOutageHook = std::function<void(const std::string& place, const std::string& line,
                                            std::chrono::system_clock::time_point)>;

  // Writes through logLine unless told otherwise.
  explicit FailureLog(Clock clock = std::chrono::system_clock::now, Writer write = {});

  // The failure `line` happened (again) at `place`.
  void failed(const std::string& place, const std::string& line);
  // The place works again: when it was failing, writes `line` with how long
  // the outage lasted (" after 3 h 4 min") and forgets it. True when it was
  // failing.
  bool recovered(const std::string& place, const std::string& line);
  // Forgets the place's failure without a line (its message is gone, or was
  // handled in another way).
  void forget(const std::string& place) { places_.erase(place); }

  [[nodiscard]] bool failing(const std::string& place) const { return places_.contains(place); }

  // Has `hook` told, once per outage, of each one that is still failing an
  // hour after it began (at the first failure from then on).
  void onLongOutage(LongOutageHook hook) { longOutage_ = std::move(hook); }

 private:
  struct Outage {
    std::chrono::system_clock::time_point began;      // the place's first failure
    std::string line;                                 // its failure now
    std::chrono::system_clock::time_point lineSince;  // when that line first came
    std::chrono::system_clock::time_point written;    // when it was last written
    long long times = 0;                              // how often that line came
    bool toldLong = false;                            // the long-outage hook heard of it
  };

  void write(const std::string& line) const;

  Clock clock_;
  Writer write_;
  LongOutageHook longOutage_;
  std::map<std::string, Outage> places_;
};

// The mail store as a place of failures: the tick's scan and the log-on
// fail there alike, so an outage of the mail server is one outage however it
// shows.
inline constexpr const char* kMailStorePlace = "mail store";

// The "what: which" that a failure text "what: which: why" begins with
// ("imap: office" of "imap: office: cannot connect"); the whole text when it
// has no more than one part.
std::string failureHead(const std::string& text);

// A span of time as the log says it: "25 s", "4 min", "3 h 4 min", "2 d 5 h".
std::string durationText(std::chrono::seconds span);

}  // namespace trevasse::platform
