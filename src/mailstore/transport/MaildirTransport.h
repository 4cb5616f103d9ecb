#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "mailstore/transport/Transport.h"

namespace trevasse::mailstore::transport {

// Puts message into the Maildir at folder (creating folder and its tmp/, new/
// and cur/ when missing): written to tmp/ under a fresh unique name, flushed
// to disk, then moved into new/ without replacing anything, and the folder
// flushed too. Gives the unique name, or throws std::system_error.
std::string deliverToMaildir(const std::filesystem::path& folder, std::string_view message);

// A fresh unique name for a Maildir file, "SECONDS.MmicrosPpidQcounter.HOST",
// with "/" and ":" in the host name written as "\057" and "\072".
std::string makeMaildirUniqueName();

// Local delivery: every message goes into one Maildir, whoever it is for.
class MaildirTransport final : public Transport {
 public:
  explicit MaildirTransport(std::filesystem::path folder);

  base::Outcome send(const std::string& envelopeFrom, const std::vector<std::string>& recipients,
                     std::string_view message) override;

 private:
  std::filesystem::path folder_;
};

}  // namespace trevasse::mailstore::transport
