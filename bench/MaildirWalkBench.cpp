// How long a walk of the Inbox takes, with every message's Unread read, next
// to a plain directory read of the same Maildir in the same run. The plain
// read is the physical limit; the walk should stay within 1.5 times of it.
//
// Usage: maildir_walk_bench [count...]   (default: 10000 100000)

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/WholeFile.h"
#include "mailstore/AddressPicker.h"
#include "mailstore/MailstoreSession.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

class NoPicker final : public trevasse::mailstore::AddressPicker {
 public:
  std::optional<std::vector<trevasse::mailstore::AddressBookEntry>> pick(
      const std::string&, const std::vector<trevasse::mailstore::AddressBookEntry>&) override {
    return std::nullopt;
  }
};

// A Maildir of `count` small messages: two thirds read in cur/ with assorted
// flags, the rest waiting in new/, as a station's Inbox looks after a while.
void fill(const std::filesystem::path& root, int count) {
  for (const char* sub : {"new", "cur", "tmp"}) std::filesystem::create_directories(root / sub);
  const std::string content = "From: a@example.com\nSubject: s\n\nbody\n";
  const char* flags[] = {":2,S", ":2,RS", ":2,FS"};
  for (int i = 0; i < count; ++i) {
    std::string name = std::to_string(1600000000 + i / 7) + ".M" +
                       std::to_string(i % 7 * 1000 + i % 997) + "P" + std::to_string(4000 + i) +
                       ".station.example";
    const bool unread = i % 3 == 2;
    const std::filesystem::path path =
        root / (unread ? "new" : "cur") / (unread ? name : name + flags[i % 3]);
    if (const std::error_code error = trevasse::base::writeWholeFile(path, content)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.message().c_str());
      std::exit(1);
    }
  }
}

// opendir/readdir over new/ and cur/, counting the names.
std::size_t plainRead(const std::filesystem::path& root) {
  std::size_t names = 0;
  for (const char* sub : {"new", "cur"}) {
    DIR* dir = ::opendir((root / sub).c_str());
    if (dir == nullptr) std::exit(1);
    while (const dirent* item = ::readdir(dir)) {
      if (item->d_name[0] != '.') ++names;
    }
    ::closedir(dir);
  }
  return names;
}

std::size_t walk(trevasse::model::Session& session, std::size_t& unread) {
  std::size_t messages = 0;
  unread = 0;
  auto collection = session.inbox()->messages();
  for (auto item = collection->first(); item; item = collection->next()) {
    ++messages;
    if (item->unread()) ++unread;
  }
  return messages;
}

template <typename F>
double bestOf(int runs, F&& run) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10000, 100000};

  std::printf("%10s %14s %14s %8s\n", "messages", "readdir (ms)", "walk (ms)", "ratio");
  for (const int count : counts) {
    trevasse::testing::TempDir dir;
    const std::filesystem::path root = dir / "Maildir";
    fill(root, count);
    trevasse::testing::writeFile(
        dir / "settings/profiles.ini",
        "[Profiles]\nDefault=Bench\n[Bench]\nStore=maildir:" + root.string() +
            "\nTransport=maildir:" + (dir / "Delivered").string() + "\n");
    NoPicker picker;
    trevasse::mailstore::MailstoreFactory factory(dir / "settings", picker);
    auto session = factory.createObject("Mapi.Session");
    session->logon();

    const int runs = count >= 100000 ? 5 : 20;
    std::size_t names = 0;
    std::size_t messages = 0;
    std::size_t unread = 0;
    // Alternate the two so that both see the same warm directory cache.
    plainRead(root);
    walk(*session, unread);
    const double plain = bestOf(runs, [&] { names = plainRead(root); });
    const double walked = bestOf(runs, [&] { messages = walk(*session, unread); });
    if (names != messages || messages != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "bench: %d messages: the walk saw %zu, the directory read %zu\n", count,
                   messages, names);
      return 1;
    }
    std::printf("%10d %14.2f %14.2f %7.2fx   (%zu unread)\n", count, plain, walked, walked / plain,
                unread);
  }
  return 0;
}
