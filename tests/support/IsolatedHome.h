#pragma once

// A home of its own for whatever a test starts: the test program itself, a
// component inside it, or a child program. Every folder the station or a
// library looks for (HOME, the XDG folders, CUPS_SERVER) points under one
// root that the test owns, so that nothing a test does can reach a real
// station's settings, mailbox or printer.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace trevasse::testing {

class IsolatedHome {
 public:
  // Makes the folders under `root`. CUPS_SERVER names `cupsServer`, or,
  // without one, a socket in the runtime folder that no scheduler listens
  // on, so that a test that starts no scheduler can print to none.
  explicit IsolatedHome(std::filesystem::path root, std::filesystem::path cupsServer = {})
      : root_(std::move(root)), cupsServer_(std::move(cupsServer)) {
    for (const std::filesystem::path& folder :
         {home(), configHome(), dataHome(), cacheHome(), runtimeDir(), tmpDir()}) {
      std::filesystem::create_directories(folder);
    }
    // Qt and the XDG rules want the runtime folder to be its owner's alone.
    std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
    if (cupsServer_.empty()) cupsServer_ = runtimeDir() / "no-cups.sock";
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path home() const { return root_ / "home"; }
  [[nodiscard]] std::filesystem::path configHome() const { return root_ / "config"; }
  [[nodiscard]] std::filesystem::path dataHome() const { return root_ / "data"; }
  [[nodiscard]] std::filesystem::path cacheHome() const { return root_ / "cache"; }
  [[nodiscard]] std::filesystem::path runtimeDir() const { return root_ / "runtime"; }
  [[nodiscard]] std::filesystem::path tmpDir() const { return root_ / "tmp"; }
  [[nodiscard]] const std::filesystem::path& cupsServer() const { return cupsServer_; }
  // Where the station keeps Trevasse.ini and profiles.ini in this home.
  [[nodiscard]] std::filesystem::path settingsFolder() const { return configHome() / "trevasse"; }

  // HOME, the XDG folders and CUPS_SERVER, by name.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> variables() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", configHome().string()},
            {"XDG_DATA_HOME", dataHome().string()},
            {"XDG_CACHE_HOME", cacheHome().string()},
            {"XDG_RUNTIME_DIR", runtimeDir().string()},
            {"CUPS_SERVER", cupsServer_.string()}};
  }

  // The whole environment of a child program, as NAME=VALUE entries: the
  // variables above, its temporary files in this home too, and a plain
  // PATH and locale, so that nothing of the test's own environment leaks in.
  [[nodiscard]] std::vector<std::string> childEnvironment() const {
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables()) environment.push_back(name + "=" + value);
    environment.insert(environment.end(),
                       {"TMPDIR=" + tmpDir().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
    return environment;
  }

  // Gives this process the variables above, for the code under test inside
  // it and the programs it starts with the inherited environment. LPDEST and
  // PRINTER go, so that no user's choice of queue takes part. TMPDIR stays:
  // the test's own temporary folders must stay where the servers a test
  // starts under other users (Dovecot, the print filters) can reach them.
  void applyToThisProcess() const {
    for (const auto& [name, value] : variables()) ::setenv(name.c_str(), value.c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path cupsServer_;
};

}  // namespace trevasse::testing
