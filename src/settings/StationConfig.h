#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Model.h"
#include "platform/FilePrinter.h"

namespace trevasse::settings {

// How a fax is recognised among the unread messages, as [Scan] gives it:
// "EMAIL" (one of its recipients has the address type `param`) or
// "DOCUMENTTYPE" (its own class is `param`), compared without regard to case.
struct ScanRule {
  std::string method{};
  std::string param{};
};

// Where forwarded copies go: the names stored in the settings file, each
// resolved by the address book, or the entries chosen in the address book
// during this run. Once a choice has been made, it is the list, and the names
// are those of the chosen entries (what the forward item shows, and what the
// settings file gets at exit).
struct ForwardTargets {
  std::vector<std::string> names{};
  std::shared_ptr<model::RecipientCollection> chosen{};

  [[nodiscard]] bool chosenInAddressBook() const { return chosen != nullptr; }
};

// How many sheets the page of one mail may take, as [Printout] MailPages
// gives it; 0 means no limit.
struct MailPageLimit {
  static constexpr int kDefaultSheets = 10;
  int sheets = kDefaultSheets;
};

// What the station is told to do, read from the settings file at start-up
// (and, for the targets, changed by "Set Target"). The window owns it and
// hands each part the piece it needs.
struct StationConfig {
  ScanRule scanRule{};
  // The mail profile to log on to; nothing for the messaging component's
  // default profile.
  std::optional<std::string> profile{};
  ForwardTargets targets{};
  MailPageLimit mailPages{};
  // What may go to the printer, from [Printout].
  platform::PrintoutLimits printout{};
};

}  // namespace trevasse::settings
