#pragma once

#include <string>
#include <utility>

namespace trevasse::base {

// How an attempt at something outside the program ended: done, failed for now
// (the next tick tries again: no print queue, a server down, a full disk), or
// failed for good (trying again in this run cannot help: a format the print
// system refuses, an address that matches no one, an SMTP 5xx). A failure
// carries its reason, which reads "what: which: why".
//
// Printers, transports, the Outbox, the journal and the messaging errors all
// speak it, so a failure travels from where it happened to the status bar
// without being translated on the way.
class Outcome {
 public:
  enum class Kind { Done, Transient, Permanent };

  static Outcome done() { return Outcome(Kind::Done, {}); }
  static Outcome transient(std::string reason) {
    return Outcome(Kind::Transient, std::move(reason));
  }
  static Outcome permanent(std::string reason) {
    return Outcome(Kind::Permanent, std::move(reason));
  }
  // A failure that is permanent or not as `permanent` says.
  static Outcome failure(std::string reason, bool permanent) {
    return permanent ? Outcome::permanent(std::move(reason))
                     : Outcome::transient(std::move(reason));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool ok() const { return kind_ == Kind::Done; }
  [[nodiscard]] bool failed() const { return kind_ != Kind::Done; }
  [[nodiscard]] bool permanent() const { return kind_ == Kind::Permanent; }
  // Empty when done.
  [[nodiscard]] const std::string& reason() const { return reason_; }

  friend bool operator==(const Outcome&, const Outcome&) = default;

 private:
  Outcome(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_;
  std::string reason_;
};

}  // namespace trevasse::base
