/*
 * Builds the whole line first, with the text escaped, and hands it to stderr in one fwrite.
 */
#include "platform/Log.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/TextUtil.h"

namespace trevasse::platform {

void logLine(std::string_view text) {
  // Stays empty when localtime_r fails; the line is then written without a time.
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string line = std::string(stamp) + " trevasse: " + escapeForLog(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace trevasse::platform
