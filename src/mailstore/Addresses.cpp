/*
 * Free functions that take address text apart and put it together again, keeping no state.
 * parseOneOff splits off a type prefix and leaves text without one to addressTypeOf, while
 * oneOffForm joins the two parts again without checking either.
 */
#include "mailstore/Addresses.h"

#include "platform/TextUtil.h"

namespace trevasse::mailstore {

std::string addressTypeOf(std::string_view address) {
  address = platform::trimBlanks(address);
  // So "fax=+4930@gw" is FAX, but "fax=+4930" without an "@" is SMTP.
  const bool fax = address.size() > 4 &&
                   platform::equalsIgnoringCase(address.substr(0, 4), "FAX=") &&
                   address.find('@') != std::string_view::npos;
  return fax ? "FAX" : "SMTP";
}

OneOffAddress parseOneOff(std::string_view text) {
  text = platform::trimBlanks(text);
  // A type prefix is a word of letters before the first colon; a colon later in
  // the address (or after an "@") is part of the address itself.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool word = true;
    for (const char c : text.substr(0, colon)) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) word = false;
    }
    if (word) {
      return {platform::upperCase(text.substr(0, colon)),
              std::string(platform::trimBlanks(text.substr(colon + 1)))};
    }
  }
  return {addressTypeOf(text), std::string(text)};
}

std::string oneOffForm(std::string_view type, std::string_view address) {
  std::string result(type);
  result += ':';
  result += address;
  return result;
}

std::string bareAddress(std::string_view value) {
  value = platform::trimBlanks(value);
  const std::size_t open = value.rfind('<');
  // Without a ">" after the last "<" the value stays whole.
  if (open != std::string_view::npos) {
    const std::size_t close = value.find('>', open);
    if (close != std::string_view::npos) value = value.substr(open + 1, close - open - 1);
  }
  return std::string(platform::trimBlanks(value));
}

}  // namespace trevasse::mailstore
