#pragma once

// The scripted hostile IMAP peer beside this file, started for one test on a
// free port of 127.0.0.1 and killed (by its PID) when the object ends.
//
// The test program must define IMAP_HOSTILE_SERVER as the script's path.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevasse::testing {

class HostileImapServer {
 public:
  // `options` are the script's: "--strike-on", "2", "--message", FILE, ...
  HostileImapServer(const std::string& scenario, std::filesystem::path commandLog,
                    const std::vector<std::string>& options = {})
      : log_(std::move(commandLog)) {
    std::vector<std::string> argv{"python3", IMAP_HOSTILE_SERVER, scenario, log_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("hostile server: no pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("hostile server: cannot fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execv("/usr/bin/python3", args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) {
      stop();
      throw std::runtime_error("hostile server: " + scenario + ": did not start");
    }
    port_ = std::stoi(line);
  }
  ~HostileImapServer() { stop(); }
  HostileImapServer(const HostileImapServer&) = delete;
  HostileImapServer& operator=(const HostileImapServer&) = delete;

  [[nodiscard]] int port() const { return port_; }

  // The command lines the server received, log-ins left out.
  [[nodiscard]] std::string commands() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace trevasse::testing
