#pragma once

// Starting the programs a test talks to (servers, stand-ins, openssl), each
// with a home and XDG folders of its own (IsolatedHome), so that none of them
// can touch a real station's settings, mail or printer, and finding a port
// on loopback for a server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"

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
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// The whole environment of a program a test starts, with a home of its own
// under root (IsolatedHome::childEnvironment).
inline std::vector<std::string> isolatedEnvironment(const std::filesystem::path& root) {
  return IsolatedHome(root).childEnvironment();
}

// Starts argv with envp and gives the PID, for the caller to reap
// (waitForEnd). A quiet program's output goes nowhere.
inline pid_t spawnProgram(const std::vector<std::string>& argv,
                          const std::vector<std::string>& envp, bool quiet = false) {
  return startChild(argv, envp, quiet ? ChildOutput::nowhere() : ChildOutput::testOutput());
}

// Gives this test program itself a home of its own under root, temporary
// folder included, for the programs that the code under test starts with
// the inherited environment.
inline void isolateThisProcess(const std::filesystem::path& root) {
  const IsolatedHome home(root);
  home.applyToThisProcess();
  ::setenv("TMPDIR", home.tmpDir().c_str(), 1);
}

}  // namespace trevasse::testing
