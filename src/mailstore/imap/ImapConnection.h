#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mailstore/imap/ImapUrl.h"
#include "model/Model.h"

struct mailimap;

namespace trevasse::mailstore::imap {

class CertificateVerifier;

struct ImapOptions {
  ImapUrl url;
  // Read from the profile's PasswordFile by the caller; never logged, never
  // part of an error text.
  std::string password;
  // One more trusted certificate authority (PEM), besides the system's.
  std::string caFile;
  // The longest wait for the server at any one step: connecting, the TLS
  // handshake, and every read and write.
  std::chrono::seconds timeout{20};
};

// One message of the folder as the flags walk sees it.
struct MessageSummary {
  std::uint32_t uid = 0;
  bool seen = false;
  model::TimePoint internalDate;  // the server's delivery time
};

struct FolderListing {
  std::uint32_t uidValidity = 0;
  std::vector<MessageSummary> messages;  // in ascending UID order
};

// One IMAP session on the folder of an imap:// or imaps:// address.
//
// open() connects (with a time-out), secures the connection (TLS at once for
// imaps://, STARTTLS for imap://; plain only when the host is a literal
// loopback address and the server offers no STARTTLS), checks the server's
// certificate and host name against the system store plus the CAFile before
// anything secret is sent, logs in and selects the folder.
//
// Every operation opens the session first when it is not open. When the
// connection drops during an operation, the session is opened once more and
// the operation repeated (each one is safe to repeat); when that fails too,
// the operation throws model::MessagingError and the next call starts afresh.
// A refused log-in or certificate throws a permanent MessagingError.
//
// Messages are named by UID together with the UIDVALIDITY they were listed
// under: should the server renumber the folder, an old name finds nothing
// instead of a different message.
class ImapConnection {
 public:
  explicit ImapConnection(ImapOptions options);
  // Leaves the server without waiting long for it.
  ~ImapConnection();
  ImapConnection(const ImapConnection&) = delete;
  ImapConnection& operator=(const ImapConnection&) = delete;

  // Opens the session when it is not open.
  void open();
  // Logs out politely when open; never throws.
  void close();
  [[nodiscard]] bool isOpen() const;

  // The UIDVALIDITY of the selected folder, opening the session if needed.
  std::uint32_t uidValidity();

  // The whole folder: UID FETCH 1:* (UID FLAGS) in one round, after a NOOP
  // that makes the server take in newly arrived mail. The delivery times
  // (INTERNALDATE) are fetched once per message, in one more round for the
  // messages that are new to this object.
  FolderListing listMessages();

  // The message's raw bytes (BODY.PEEK[], which leaves \Seen alone); nothing
  // when no message of that UID exists under that UIDVALIDITY.
  std::optional<std::string> fetchRaw(std::uint32_t uidValidity, std::uint32_t uid);

  // UID STORE uid +FLAGS (\Seen), or -FLAGS when seen is false; every other
  // flag stays. False when no message of that UID exists under that
  // UIDVALIDITY.
  bool setSeen(std::uint32_t uidValidity, std::uint32_t uid, bool seen);

  [[nodiscard]] const ImapUrl& url() const { return options_.url; }

 private:
  class Lost;

  template <typename Operation>
  auto run(Operation&& operation);
  void connect();
  void drop();
  void secureWithStartTls();
  void verifyPeer();
  void login();
  void select();
  void fillDeliveryTimes(FolderListing& listing);
  // `refusalIsPermanent`: the server's refusal (NO, BAD) concerns one message
  // only and will not change by asking again, unlike a lost connection.
  [[noreturn]] void fail(const std::string& what, int code, bool refusalIsPermanent = false);

  ImapOptions options_;
  std::unique_ptr<CertificateVerifier> verifier_;
  mailimap* session_ = nullptr;
  std::uint32_t uidValidity_ = 0;
  // INTERNALDATE by UID, for the UIDVALIDITY named beside it.
  std::unordered_map<std::uint32_t, model::TimePoint> deliveryTimes_;
  std::uint32_t deliveryTimesValidity_ = 0;
};

}  // namespace trevasse::mailstore::imap
