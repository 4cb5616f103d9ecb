#pragma once

// The address-book dialog as the messaging component sees it. The real one is
// a Qt widget of the application; the component only hands it the entries
// and takes back the chosen ones, so it stays free of any window code.

#include <optional>
#include <string>
#include <vector>

namespace trevasse::mailstore {

// One entry of the address book.
struct AddressBookEntry {
  std::string name;     // display name
  std::string address;  // e-mail address, without its type
  std::string type;     // "SMTP", or "FAX" for an RFC 3192 fax address

  bool operator==(const AddressBookEntry&) const = default;
};

class AddressPicker {
 public:
  virtual ~AddressPicker() = default;

  // Lets the user choose among entries under the given title. Returns the
  // chosen entries, in the order chosen (possibly none), or nothing when the
  // user cancelled.
  virtual std::optional<std::vector<AddressBookEntry>> pick(
      const std::string& title, const std::vector<AddressBookEntry>& entries) = 0;
};

}  // namespace trevasse::mailstore
