#pragma once

// What a forwarded copy says, read back the way a receiving mail program
// would read it. Kept apart from the Qt code of the tests: the reader uses
// GMime, whose GLib headers and Qt's do not mix in one translation unit.

#include <string>
#include <utility>
#include <vector>

namespace trevasse::e2e_forward {

struct CopyAttachment {
  std::string fileName;
  std::string bytes;
  bool operator==(const CopyAttachment&) const = default;
};

struct ReadCopy {
  bool parsed = false;
  std::string subject;
  std::string messageClass;            // X-Message-Class
  std::string messageContext;          // Message-Context
  std::string text;                    // the body text, empty when there is none
  std::vector<std::string> to;         // the addresses of To, in order
  std::vector<std::string> loopMarks;  // every X-Loop value, in order
  std::vector<CopyAttachment> attachments;
  std::string content;  // the message as it arrived, LF line ends
};

ReadCopy readCopy(const std::string& message);

}  // namespace trevasse::e2e_forward
