#pragma once

// A real SMTP server for integration tests: aiosmtpd on a free port of
// 127.0.0.1, started by the test program and stopped by PID when the object
// goes away. It keeps every message it accepts with its envelope
// (recording_handler.py beside this file), and can be told to refuse.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "support/smtp/TestProcess.h"

#ifndef TREVASSE_SMTP_HANDLER_DIR
#error "TREVASSE_SMTP_HANDLER_DIR must name tests/support/smtp"
#endif

namespace trevasse::testing {

class SmtpTestServer {
 public:
  struct Received {
    std::string mailFrom;
    std::vector<std::string> recipients;
    std::string login;    // empty when the client did not log in
    std::string content;  // the message as it arrived, CR LF line ends
  };

  // With a certificate and its key, the server offers STARTTLS, or, with
  // implicitTls, speaks TLS from the first byte (smtps://).
  explicit SmtpTestServer(std::optional<std::filesystem::path> certificate = std::nullopt,
                          std::optional<std::filesystem::path> key = std::nullopt,
                          bool implicitTls = false)
      : certificate_(std::move(certificate)), key_(std::move(key)), implicitTls_(implicitTls) {
    // A free port can be taken by someone else before the server binds it;
    // a few attempts make that race harmless.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = freeLoopbackPort();
      startOnPort();
    }
    if (!server_) throw std::runtime_error("test: aiosmtpd did not start");
  }

  // Starts the stopped server again on the port it had, keeping what it
  // received before; for tests of a server that comes back.
  void restart() {
    stop();
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) startOnPort();
    if (!server_) throw std::runtime_error("test: aiosmtpd did not start again on its port");
  }

  ~SmtpTestServer() { stop(); }
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  void stop() {
    if (!server_) return;
    server_->end(SIGTERM);
    server_.reset();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::filesystem::path folder() const { return dir_ / "server"; }

  // "smtp://[user@]host:port" on this server's port.
  [[nodiscard]] std::string url(const std::string& host = "127.0.0.1", const std::string& user = "",
                                const std::string& scheme = "smtp") const {
    return scheme + "://" + (user.empty() ? "" : user + "@") + host + ":" + std::to_string(port_);
  }

  // From now on the stage ("mail", "rcpt" or "data") answers with reply.
  void replyAt(const std::string& stage, const std::string& reply) {
    writeFile(folder() / ("reply-" + stage), reply);
  }
  void clearReplies() {
    for (const char* stage : {"mail", "rcpt", "data"})
      std::filesystem::remove(folder() / ("reply-" + std::string(stage)));
  }
  // From now on AUTH PLAIN accepts this password only.
  void requirePassword(const std::string& password) { writeFile(folder() / "password", password); }

  // From now on AUTH XOAUTH2 accepts these access tokens only, and
  // tokenLogIns() tells of the log-ons from now on.
  void acceptTokens(const std::vector<std::string>& tokens) {
    std::filesystem::remove(folder() / "xoauth2.log");
    std::string lines;
    for (const std::string& token : tokens) lines += token + "\n";
    writeFile(folder() / "tokens", lines);
  }
  // From now on AUTH XOAUTH2 also accepts every token that this RFC 7662
  // token-introspection endpoint calls active for the user logging on.
  void acceptTokensActiveAt(const std::string& introspectionUrl) {
    writeFile(folder() / "introspect", introspectionUrl);
  }
  // Each XOAUTH2 log-on so far: the decoded initial response, repr()-quoted,
  // then "accepted" or "refused".
  [[nodiscard]] std::string tokenLogIns() const {
    return std::filesystem::exists(folder() / "xoauth2.log") ? readFile(folder() / "xoauth2.log")
                                                             : std::string();
  }

  // Everything accepted so far, oldest first.
  [[nodiscard]] std::vector<Received> received() const {
    std::vector<std::filesystem::path> envelopes;
    const auto messages = folder() / "messages";
    if (std::filesystem::exists(messages)) {
      for (const auto& entry : std::filesystem::directory_iterator(messages)) {
        if (entry.path().extension() == ".envelope") envelopes.push_back(entry.path());
      }
    }
    std::sort(envelopes.begin(), envelopes.end());
    std::vector<Received> result;
    for (const auto& path : envelopes) {
      Received item;
      std::istringstream lines(readFile(path));
      std::getline(lines, item.mailFrom);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("login: ", 0) == 0) {
          item.login = line.substr(7);
        } else {
          item.recipients.push_back(line);
        }
      }
      item.content = readFile(std::filesystem::path(path).replace_extension(".eml"));
      result.push_back(std::move(item));
    }
    return result;
  }

 private:
  void startOnPort() {
    std::vector<std::string> environment = IsolatedHome(dir_ / "env").childEnvironment();
    environment.push_back(std::string("PYTHONPATH=") + TREVASSE_SMTP_HANDLER_DIR);
    std::vector<std::string> argv = {
        "/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port_)};
    if (certificate_ && key_) {
      argv.insert(argv.end(), {implicitTls_ ? "--smtpscert" : "--tlscert", certificate_->string(),
                               implicitTls_ ? "--smtpskey" : "--tlskey", key_->string()});
    }
    argv.insert(argv.end(), {"-c", "recording_handler.RecordingHandler", folder().string()});
    auto server = std::make_unique<ChildProgram>(argv, environment);
    // A server that exits at once lost the race for its port; one that
    // neither listens nor exits is given up, and killed with its object.
    try {
      waitFor([&] { return !server->running() || acceptsConnections(port_); },
              "aiosmtpd on port " + std::to_string(port_), std::chrono::seconds(10));
    } catch (const WaitedInVain&) {
      return;
    }
    if (server->running()) server_ = std::move(server);
  }

  std::optional<std::filesystem::path> certificate_;
  std::optional<std::filesystem::path> key_;
  bool implicitTls_ = false;
  TempDir dir_;
  int port_ = -1;
  std::unique_ptr<ChildProgram> server_;
};

}  // namespace trevasse::testing
