#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace trevasse::base {

// What a crash leaves behind. Each thread says which message it works on
// (CrashScope); when a crash signal (SIGSEGV, SIGBUS, SIGABRT, SIGFPE,
// SIGILL) strikes, a handler writes one line naming that message and the
// signal to a file opened beforehand, then lets the signal end the program as
// it would have. A message that makes the station crash can so be told apart
// from a station that was killed, ran out of memory or lost its power: only
// a crash writes the line.
//
// The line reads "crash", the escaped identity (empty when the thread worked
// on no message), the signal number and "end", separated by tabs
// (RecordField.h). A line that two crashing threads wrote into each other
// lacks that shape and is ignored by its reader.

// What the crash handler writes into from now on: an open descriptor,
// appended to; -1 stops the recording. The caller keeps the descriptor open
// for as long as it is given here. The handlers are installed with the first
// descriptor and stay; a handler that was there before (a sanitizer's) still
// sees the signal after the line is written.
void recordCrashesTo(int fd);

// The message a piece of work is about, as the crash line names it.
class CrashSubject {
 public:
  explicit CrashSubject(std::string_view identity);
  [[nodiscard]] const std::string& identity() const { return identity_; }
  // "crash\t<escaped identity>\t", written as it stands by the handler.
  [[nodiscard]] const std::string& lineHead() const { return lineHead_; }

 private:
  std::string identity_;
  std::string lineHead_;
};

// Names what the calling thread works on for as long as it lives; scopes
// nest, and the outer one holds again once the inner one ends. Work handed
// to another thread takes the subject along (currentCrashSubject()).
class CrashScope {
 public:
  explicit CrashScope(std::shared_ptr<const CrashSubject> subject);
  explicit CrashScope(std::string_view identity)
      : CrashScope(std::make_shared<const CrashSubject>(identity)) {}
  ~CrashScope();
  CrashScope(const CrashScope&) = delete;
  CrashScope& operator=(const CrashScope&) = delete;

 private:
  std::shared_ptr<const CrashSubject> subject_;
  const CrashSubject* outer_;
};

// What the calling thread works on now; nothing outside any scope.
std::shared_ptr<const CrashSubject> currentCrashSubject();

}  // namespace trevasse::base
