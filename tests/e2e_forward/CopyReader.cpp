/*
 * Reads a received message back through one MailReader into a ReadCopy; if parsing fails, only
 * content is filled.
 */
#include "e2e_forward/CopyReader.h"

#include "transport/MailReader.h"

namespace trevasse::e2e_forward {

ReadCopy readCopy(const std::string& message) {
  const testing::MailReader reader(message);
  ReadCopy copy;
  copy.content = message;
  // With each CR gone, a test can find a header at a line start by searching for "\nBcc:".
  std::erase(copy.content, '\r');
  copy.parsed = reader.parsed();
  if (!copy.parsed) return copy;
  copy.subject = reader.subject();
  copy.messageClass = reader.header("X-Message-Class");
  copy.messageContext = reader.header("Message-Context");
  copy.text = reader.bodyText();
  for (const auto& address : reader.addresses(GMIME_ADDRESS_TYPE_TO))
    copy.to.push_back(address.address);
  for (const auto& header : reader.headers()) {
    // Header names match in any letter case.
    if (g_ascii_strcasecmp(header.name.c_str(), "X-Loop") != 0) continue;
    std::string value = header.rawValue;
    // Trims both ends, so " a@b\r\n" gives "a@b"; a blank value becomes empty, as npos + 1 wraps
    // to 0.
    value.erase(0, value.find_first_not_of(" \t\r\n"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    copy.loopMarks.push_back(value);
  }
  for (const auto* part : reader.attachments())
    copy.attachments.push_back({part->fileName, part->content});
  return copy;
}

}  // namespace trevasse::e2e_forward
