#pragma once

#include <chrono>
#include <filesystem>

#include "mailstore/transport/Transport.h"

namespace trevasse::mailstore::transport {

// The local mail program, run from an argument vector
// (PROGRAM -i -f FROM -- RCPT...), never through a shell, with the message on
// its standard input. Exit status 0 is accepted, EX_TEMPFAIL (75) a transient
// failure, any other status a permanent one. A program that has not ended
// within `noAnswerWithin` (a relay that never answers it) is killed, and the
// send is a transient failure.
class SendmailTransport final : public Transport {
 public:
  explicit SendmailTransport(
      std::filesystem::path program,
      std::chrono::seconds noAnswerWithin = TransportSettings{}.transferTimeout);

  base::Outcome send(const std::string& envelopeFrom, const std::vector<std::string>& recipients,
                     std::string_view message) override;

 private:
  std::filesystem::path program_;
  std::chrono::seconds noAnswerWithin_;
};

}  // namespace trevasse::mailstore::transport
