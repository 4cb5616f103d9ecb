#pragma once

#include <string>
#include <string_view>

namespace trevasse::mailstore {

// The address type of an Internet address: "FAX" for a fax address in the
// form of RFC 3192 (a local part that begins with "FAX=", in any letter case,
// as in FAX=+4930123456@gateway), "SMTP" for any other.
std::string addressTypeOf(std::string_view address);

// An address in its one-off form "TYPE:address" split into the two; an address
// without a type prefix gets the type addressTypeOf gives it.
struct OneOffAddress {
  std::string type;
  std::string address;
};
OneOffAddress parseOneOff(std::string_view text);
std::string oneOffForm(std::string_view type, std::string_view address);

// The bare address of a header-style value: what stands in the last <...>, or
// the value itself, without surrounding blanks ("Fax <fax@example.com>" gives
// "fax@example.com").
std::string bareAddress(std::string_view value);

}  // namespace trevasse::mailstore
