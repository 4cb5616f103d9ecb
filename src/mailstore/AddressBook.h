#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mailstore/AddressPicker.h"

namespace trevasse::mailstore {

// The entries of a vCard file: one per card that has an e-mail address, with
// its formatted name (or the address when the card has none) and its
// preferred (else first) address. Lines folded by the format are unfolded and
// its escapes undone.
std::vector<AddressBookEntry> parseVCards(std::string_view content);

// The profile's address book. An empty path is a profile without one: the
// book is empty. The file is read on every use, so an edit of the contacts
// takes effect without a new log-on.
class AddressBook {
 public:
  explicit AddressBook(std::filesystem::path file);

  // Throws model::MessagingError when the file cannot be read.
  [[nodiscard]] std::vector<AddressBookEntry> entries() const;

  // The one entry that a recipient stands for: by its one-off address
  // ("SMTP:ann@example.com", matched exactly) when one was written, otherwise
  // by display name without regard to letter case. Throws a permanent
  // model::MessagingError when no entry or more than one matches.
  [[nodiscard]] AddressBookEntry resolve(std::string_view name, std::string_view address) const;

 private:
  std::filesystem::path file_;
};

}  // namespace trevasse::mailstore
