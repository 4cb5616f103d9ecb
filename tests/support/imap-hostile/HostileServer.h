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

namespace trevasse::testing {

class HostileImapServer {
 public:
  HostileImapServer(const std::string& scenario, std::filesystem::path commandLog)
      : log_(std::move(commandLog)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("hostile server: no pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("hostile server: cannot fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl("/usr/bin/python3", "python3", IMAP_HOSTILE_SERVER, scenario.c_str(), log_.c_str(),
              static_cast<char*>(nullptr));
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
