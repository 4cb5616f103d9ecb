#pragma once

// A private Dovecot for one test: started in a folder of its own on
// 127.0.0.1, with one passwd-file user and that user's Maildir, and stopped
// when the object ends. It is a thin layer over the dovecot-test-server
// script beside this file, which ctest fixtures and end-to-end scripts can
// use directly.
//
// The test program must define DOVECOT_TEST_SERVER as the script's path and
// MAKE_TEST_CERTIFICATES as the path of make-test-certificates.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/cups/RunProgram.h"

namespace trevasse::testing {

inline std::string readTrimmed(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// The certificates a TLS test needs, made by openssl in folder: ca.pem;
// good, selfsigned, expired and otherhost, each a .pem with its .key.
inline void makeTestCertificates(const std::filesystem::path& folder) {
  ProgramResult made = runProgram({"/bin/bash", MAKE_TEST_CERTIFICATES, folder.string()});
  if (made.status != 0) throw std::runtime_error("make-test-certificates failed: " + made.output);
}

class DovecotServer {
 public:
  struct Options {
    std::string user = "fax";
    std::string password = "secret";
    // Both set: STARTTLS on the plain port and TLS on the imaps port.
    std::filesystem::path certificate{};
    std::filesystem::path key{};
    // Set: the folders nest with this character rather than Dovecot's ".".
    std::string separator{};
    // Set: SASL OAUTHBEARER and XOAUTH2 log-ins too (or only the mechanisms
    // named), with access tokens that Dovecot asks this token-introspection
    // endpoint about.
    std::string introspectionUrl{};
    std::string tokenMechanisms{};
  };

  explicit DovecotServer(std::filesystem::path folder)
      : DovecotServer(std::move(folder), Options()) {}
  DovecotServer(std::filesystem::path folder, Options options)
      : folder_(std::move(folder)), options_(std::move(options)) {
    // The test's own temporary folder is private (0700); Dovecot's processes
    // run as other users and need to pass through it.
    std::filesystem::permissions(folder_.parent_path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // The script picks free ports, but another test may bind one of them
    // before Dovecot does; a first start that lost that race is laid out
    // again on other ports.
    for (int attempt = 1;; ++attempt) {
      const ProgramResult started = runStart();
      if (started.status == 0) break;
      if (attempt == 5 || started.output.find("Address already in use") == std::string::npos) {
        throw std::runtime_error("dovecot did not start: " + started.output);
      }
      std::filesystem::remove(configFile());
    }
    imapPort_ = std::stoi(readTrimmed(folder_ / "imap.port"));
    imapsPort_ = std::stoi(readTrimmed(folder_ / "imaps.port"));
    maildir_ = readTrimmed(folder_ / "maildir");
    uid_ = static_cast<uid_t>(std::stoul(readTrimmed(folder_ / "uid")));
  }
  ~DovecotServer() { stop(); }
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Starts the server again after stop(): same ports, same mail.
  void start() {
    const ProgramResult started = runStart();
    if (started.status != 0) throw std::runtime_error("dovecot did not start: " + started.output);
  }

  void stop() { runProgram({"/bin/bash", DOVECOT_TEST_SERVER, "stop", folder_.string()}); }

  [[nodiscard]] int imapPort() const { return imapPort_; }
  [[nodiscard]] int imapsPort() const { return imapsPort_; }
  [[nodiscard]] const std::string& user() const { return options_.user; }
  [[nodiscard]] const std::string& password() const { return options_.password; }
  [[nodiscard]] const std::filesystem::path& maildir() const { return maildir_; }
  [[nodiscard]] std::filesystem::path configFile() const { return folder_ / "dovecot.conf"; }
  // Where the server logs each log-in (with its SASL mechanism) and failure.
  [[nodiscard]] std::filesystem::path logFile() const { return folder_ / "dovecot.log"; }

  // Puts a message into the user's Maildir as a delivery agent would: into
  // new/, or into cur/ with the given Maildir flags ("S" for seen). Its
  // modification time becomes the server's INTERNALDATE. Returns the path.
  std::filesystem::path deliver(
      const std::string& raw, const std::string& flags = "",
      std::optional<std::chrono::system_clock::time_point> deliveredAt = {}) {
    static std::atomic<unsigned> counter{0};
    auto when = deliveredAt.value_or(std::chrono::system_clock::now());
    long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    std::string unique = std::to_string(seconds) + ".P" + std::to_string(getpid()) + "Q" +
                         std::to_string(counter++) + ".trevasse-test";
    std::filesystem::path path =
        flags.empty() ? maildir_ / "new" / unique : maildir_ / "cur" / (unique + ":2," + flags);
    {
      std::ofstream out(path, std::ios::binary);
      out << raw;
      if (!out) throw std::runtime_error("deliver: cannot write " + path.string());
    }
    if (::chown(path.c_str(), uid_, uid_) != 0) throw std::runtime_error("deliver: chown failed");
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
      throw std::runtime_error("deliver: utimensat failed");
    return path;
  }

  // Removes a message the way another mail program would.
  void expunge(std::uint32_t uid, const std::string& mailbox = "INBOX") const {
    ProgramResult done =
        runProgram({"/usr/bin/doveadm", "-c", configFile().string(), "expunge", "-u", options_.user,
                    "mailbox", mailbox, "uid", std::to_string(uid)});
    if (done.status != 0) throw std::runtime_error("doveadm expunge failed: " + done.output);
  }

  // Each message's flags as the server itself reports them (doveadm reads the
  // mail store directly, so this does not go through the client under test).
  std::map<std::uint32_t, std::string> flagsByUid(const std::string& mailbox = "INBOX") const {
    ProgramResult fetched =
        runProgram({"/usr/bin/doveadm", "-c", configFile().string(), "-f", "tab", "fetch", "-u",
                    options_.user, "uid flags", "mailbox", mailbox});
    if (fetched.status != 0) throw std::runtime_error("doveadm fetch failed: " + fetched.output);
    std::map<std::uint32_t, std::string> flags;
    std::istringstream lines(fetched.output);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
      std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      flags[static_cast<std::uint32_t>(std::stoul(line.substr(0, tab)))] = line.substr(tab + 1);
    }
    return flags;
  }

 private:
  ProgramResult runStart() const {
    std::vector<std::string> argv{
        "/bin/bash", DOVECOT_TEST_SERVER, "start",      folder_.string(),
        "--user",    options_.user,       "--password", options_.password};
    if (!options_.certificate.empty()) {
      argv.insert(argv.end(),
                  {"--cert", options_.certificate.string(), "--key", options_.key.string()});
    }
    if (!options_.separator.empty()) argv.insert(argv.end(), {"--separator", options_.separator});
    if (!options_.introspectionUrl.empty())
      argv.insert(argv.end(), {"--oauth2", options_.introspectionUrl});
    if (!options_.tokenMechanisms.empty())
      argv.insert(argv.end(), {"--oauth2-mechanisms", options_.tokenMechanisms});
    return runProgram(argv);
  }

  std::filesystem::path folder_;
  Options options_;
  int imapPort_ = 0;
  int imapsPort_ = 0;
  std::filesystem::path maildir_;
  uid_t uid_ = 0;
};

}  // namespace trevasse::testing
