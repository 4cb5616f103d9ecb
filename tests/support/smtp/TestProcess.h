#pragma once

// Starting the programs a test talks to (servers, stand-ins, openssl), each
// with a home and XDG folders of its own, so that none of them can touch a
// real station's settings, mail or printer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevasse::testing {

// A port of 127.0.0.1 that nothing listened on a moment ago.
inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test: no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// The environment of a program a test starts: a home and XDG folders of its
// own under root, so that it can touch nothing of a real station.
inline std::vector<std::string> isolatedEnvironment(const std::filesystem::path& root) {
  for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp"}) {
    std::filesystem::create_directories(root / sub);
  }
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  return {"HOME=" + (root / "home").string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_CACHE_HOME=" + (root / "cache").string(),
          "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
          "TMPDIR=" + (root / "tmp").string(),
          "CUPS_SERVER=" + (root / "runtime" / "no-cups.sock").string(),
          "PATH=/usr/bin:/bin",
          "LANG=C.UTF-8"};
}

// Starts argv with envp; gives the PID. A quiet program's output goes nowhere.
inline pid_t spawnProgram(std::vector<std::string> argv, std::vector<std::string> envp, bool quiet = false) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (auto& e : envp) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("test: cannot start " + argv[0]);
  return pid;
}

// Gives this test program itself the isolated environment, for the programs
// that the code under test starts with the inherited one.
inline void isolateThisProcess(const std::filesystem::path& root) {
  for (const std::string& entry : isolatedEnvironment(root)) {
    const auto equals = entry.find('=');
    if (entry.compare(0, equals, "PATH") == 0 || entry.compare(0, equals, "LANG") == 0) continue;
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

}  // namespace trevasse::testing
