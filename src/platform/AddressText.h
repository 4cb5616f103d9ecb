#pragma once

#include <string>
#include <string_view>

namespace trevasse::platform {

// An address of a mail server (imaps://user@host/INBOX, smtp://user@host:587)
// as a message may show it when it could not be read. Which of its parts is
// the password is then unknown (a password holding "/" or "#" ends the host
// part early), so only its scheme and its separators are shown and every
// other run of characters is masked: "imaps://fax:sec/ret@mail.example.com"
// shows as "imaps://***:***/***@***", which still tells where it goes wrong.
std::string maskedAddress(std::string_view address);

// What a profile's address is called in a message: "imap" or "smtp" for
// those schemes (with or without TLS), else `otherwise` ("store").
std::string addressKind(std::string_view address, std::string_view otherwise);

// "the imap address of profile Office is not valid: <why> (imaps://***@***)".
// Without a profile name: "the imap address is not valid: …".
std::string invalidAddressText(std::string_view kind, std::string_view profileName,
                               std::string_view address, std::string_view why);

}  // namespace trevasse::platform
