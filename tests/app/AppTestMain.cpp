// The window tests need one QApplication for the whole test program, on the
// offscreen platform, and a home of their own so that nothing Qt or fontconfig
// keeps (caches, runtime files) lands in a real user's folders.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::filesystem::path privateHome() {
  std::string pattern = "/tmp/trevasse-app-tests-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path home = pattern;
  const std::pair<const char*, const char*> folders[] = {
      {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
      {"XDG_RUNTIME_DIR", "runtime"}};
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& [variable, name] : folders) {
    std::filesystem::create_directories(home / name);
    ::setenv(variable, (home / name).c_str(), 1);
  }
  ::chmod((home / "runtime").c_str(), 0700);
  ::setenv("CUPS_SERVER", (home / "runtime" / "no-cups.sock").c_str(), 1);
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path home = privateHome();
  // Test discovery runs the program at build time, without the test's
  // environment, so the platform is chosen here as well.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int status = 0;
  {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
