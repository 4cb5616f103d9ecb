#pragma once

#include <stdexcept>
#include <string>

#include "base/Outcome.h"

namespace trevasse::model {

// The one exception of the object model: a failure of input or output (a
// dropped connection, an unreadable file, a refused send, an unknown profile).
// Something that simply does not exist is not an error; it is an empty handle.
//
// `permanent` says that trying again in this run cannot help (a format the
// print system refuses, an address that matches no one, an SMTP 5xx), as
// opposed to a transient failure that the next tick should retry.
class MessagingError : public std::runtime_error {
 public:
  explicit MessagingError(const std::string& what, bool permanent = false)
      : std::runtime_error(what), permanent_(permanent) {}
  // Raises a failed outcome as it is.
  explicit MessagingError(const base::Outcome& failure)
      : MessagingError(failure.reason(), failure.permanent()) {}

  [[nodiscard]] bool permanent() const { return permanent_; }
  // The failure in the vocabulary that the rest of the program speaks.
  [[nodiscard]] base::Outcome outcome() const { return base::Outcome::failure(what(), permanent_); }

 private:
  bool permanent_;
};

// A log-on that cannot work as the profile is written: no such profile, a
// key it lacks or cannot have, an address that is no address. Only a person
// editing profiles.ini can mend it, so trying again is pointless.
class ProfileError : public MessagingError {
 public:
  explicit ProfileError(const std::string& what) : MessagingError(what, true) {}
};

// The mail server, or the authority that signs the station in, refused the
// log-on: a wrong password, a certificate that is not trusted, a sign-in that
// has expired. Whether it comes at the first log-on or when a lost connection
// is opened again, the next try must wait (an account that is refused again
// and again is locked), and it is no fault of the message being handled.
class LogonRefused : public MessagingError {
 public:
  explicit LogonRefused(const std::string& what) : MessagingError(what, true) {}
};

}  // namespace trevasse::model
