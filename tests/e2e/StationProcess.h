#pragma once

// The real program, build/trevasse, as a child process with its own home,
// XDG folders and print scheduler (testing::ChildProgram). Its standard output
// and error go to a log file that collects every run, for the failure messages.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProgram.h"

namespace trevasse::e2e {

using StationProcess = testing::ChildProgram;

// The program's environment (testing::programEnvironment) with one zone and
// one locale, so that the times it shows and logs read the same everywhere.
inline std::vector<std::string> programEnvironment(const std::filesystem::path& root,
                                                   const std::filesystem::path& cupsSocket) {
  std::vector<std::string> environment = testing::programEnvironment(root, cupsSocket);
  environment.insert(environment.end(), {"TZ=UTC", "LC_ALL=C.UTF-8"});
  return environment;
}

// Starts the program in `environment`, its output appended to `log`.
inline std::unique_ptr<StationProcess> startStation(const std::vector<std::string>& environment,
                                                    const std::filesystem::path& log) {
  return std::make_unique<StationProcess>(std::vector<std::string>{TREVASSE_PROGRAM}, environment, log);
}

}  // namespace trevasse::e2e
