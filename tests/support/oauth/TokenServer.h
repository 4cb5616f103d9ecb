#pragma once

// The scripted authorization server (oauth-token-server beside this file) on a
// free port of 127.0.0.1, started by the test and stopped by PID when the
// object goes away. The test tells it what to answer through script.json and
// reads what it was asked from requests.jsonl.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#ifndef TREVASSE_OAUTH_TOKEN_SERVER
#error "TREVASSE_OAUTH_TOKEN_SERVER must name tests/support/oauth/oauth-token-server"
#endif

namespace trevasse::testing {

class TokenServer {
 public:
  struct Request {
    std::string path;
    nlohmann::json fields;
    double time = 0;  // the server's monotonic clock, in seconds
  };

  explicit TokenServer(const nlohmann::json& script = nlohmann::json::object()) {
    setScript(script);
    server_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", TREVASSE_OAUTH_TOKEN_SERVER,
                                 dir_.path().string()},
        IsolatedHome(dir_ / "env").childEnvironment(),
        ChildOutput::appendedTo(dir_ / "server.log"));
    server_->waitWhileRunning([&] { return std::filesystem::exists(dir_ / "port"); },
                              "the token server's port", std::chrono::seconds(20));
    port_ = std::stoi(readFile(dir_ / "port"));
  }
  ~TokenServer() { server_->end(SIGTERM); }
  TokenServer(const TokenServer&) = delete;
  TokenServer& operator=(const TokenServer&) = delete;

  void setScript(const nlohmann::json& script) { writeFile(dir_ / "script.json", script.dump()); }

  [[nodiscard]] std::string endpoint(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Every request so far to `path` ("/token", "/device"), oldest first.
  [[nodiscard]] std::vector<Request> requests(const std::string& path = "/token") const {
    std::vector<Request> found;
    if (!std::filesystem::exists(dir_ / "requests.jsonl")) return found;
    std::istringstream lines(readFile(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json entry = nlohmann::json::parse(line);
      if (entry["path"] != path) continue;
      found.push_back({entry["path"], entry["fields"], entry["time"].get<double>()});
    }
    return found;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProgram> server_;
};

}  // namespace trevasse::testing
