/*
 * Turns a mail address into text for messages with its user, password and host masked. Masking and
 * naming the kind both start from one scan for the scheme, which gives 0 unless "://" follows it.
 * The error sentence masks the address itself, so it takes the raw one.
 */
#include "platform/AddressText.h"

#include "platform/TextUtil.h"

namespace trevasse::platform {
namespace {

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The length of the scheme at the start of the address ("imaps" of
// "imaps://…"); 0 when it does not start with one followed by "://".
std::size_t schemeLength(std::string_view address) {
  std::size_t length = 0;
  while (length < address.size() && isSchemeCharacter(address[length], length == 0)) ++length;
  // The scan stops within the text, so substr cannot throw; "imap:x" has ":x" there and gives 0.
  return length > 0 && address.substr(length, 3) == "://" ? length : 0;
}

bool isSeparator(char c) {
  return c == ':' || c == '/' || c == '@' || c == '[' || c == ']' || c == '?' || c == '#';
}

}  // namespace

std::string maskedAddress(std::string_view address) {
  const std::size_t scheme = schemeLength(address);
  // With no scheme the loop masks from the first character: "fax:pw@host" becomes "***:***@***".
  std::string masked(address.substr(0, scheme));
  bool inRun = false;
  for (const char c : address.substr(scheme)) {
    if (isSeparator(c)) {
      masked += c;
      inRun = false;
    } else if (!inRun) {
      // One mark stands for a whole run, so the length of a password does not show.
      masked += "***";
      inRun = true;
    }
  }
  return masked;
}

std::string addressKind(std::string_view address, std::string_view otherwise) {
  const std::string scheme = upperCase(address.substr(0, schemeLength(address)));
  if (scheme == "IMAP" || scheme == "IMAPS") return "imap";
  if (scheme == "SMTP" || scheme == "SMTPS") return "smtp";
  return std::string(otherwise);
}

std::string invalidAddressText(std::string_view kind, std::string_view profileName,
                               std::string_view address, std::string_view why) {
  std::string text = "the " + std::string(kind) + " address";
  if (!profileName.empty()) text += " of profile " + std::string(profileName);
  return text + " is not valid: " + std::string(why) + " (" + maskedAddress(address) + ")";
}

}  // namespace trevasse::platform
