#pragma once

#include <QDialog>
#include <optional>
#include <string>
#include <vector>

#include "mailstore/AddressPicker.h"

class QListWidget;

namespace trevasse::app {

// The address book as the user sees it: every entry with its address, several
// of them choosable, OK and Cancel. It works with the keyboard alone: the list
// has the focus, Space chooses or drops the entry under the cursor, Enter is
// OK and Escape is Cancel.
class AddressBookDialog final : public mailstore::AddressPicker {
 public:
  explicit AddressBookDialog(QWidget& owner) : owner_(owner) {}

  // Shows the dialog modally; the chosen entries come back in the order of
  // the address book.
  std::optional<std::vector<mailstore::AddressBookEntry>> pick(
      const std::string& title, const std::vector<mailstore::AddressBookEntry>& entries) override;

  // The line an entry is listed with: "Ann Example <ann@example.com>", and
  // "Fax Desk <FAX:FAX=+4930123456@gw>" for an address of another type.
  static std::string entryText(const mailstore::AddressBookEntry& entry);

 private:
  QWidget& owner_;
};

}  // namespace trevasse::app
