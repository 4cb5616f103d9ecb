// What a tick's walk of the Inbox costs when a station has run for months and
// its Inbox holds many read messages, next to a plain directory read and to
// `mlist -i` (mblaze: the unread messages of a Maildir) on the same folder in
// the same run:
//   - a walk over a Maildir unchanged since the last tick (aim: 5 % of mlist -i);
//   - the walk right after one new message was delivered (aim: 1.2 times mlist -i);
//   - the walk after the station marked a message read (its rename changes cur/,
//     but the walk keeps the rename in its listing instead of reading cur/ again).
//
// Usage: maildir_walk_bench [count...]   (default: 10000 100000)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchMaildir.h"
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

// Sets the folders' times back, as after a quiet night: a folder changed
// within the last two seconds is always read again.
void ageFolders(const std::filesystem::path& root) {
  // Each time a little later, as a real folder's time only moves on.
  static long later = 0;
  ++later;
  const timespec old[2] = {{1600000000 + later, 0}, {1600000000 + later, 0}};
  for (const char* sub : {"new", "cur"}) ::utimensat(AT_FDCWD, (root / sub).c_str(), old, 0);
}

// `mlist -i FOLDER`, its output thrown away; a negative time when mblaze is
// not installed.
double mlistUnread(const std::filesystem::path& root) {
  const std::string command = "mlist -i '" + root.string() + "' >/dev/null 2>&1";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double taken = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return status == 0 ? taken : -1;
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

trevasse::mailstore::MailstoreFactory* factoryFor(const std::filesystem::path& dir,
                                                  const std::filesystem::path& root,
                                                  NoPicker& picker) {
  trevasse::testing::writeFile(
      dir / "settings/profiles.ini",
      "[Profiles]\nDefault=Bench\n[Bench]\nStore=maildir:" + root.string() +
          "\nTransport=maildir:" + (dir / "Delivered").string() + "\n");
  return new trevasse::mailstore::MailstoreFactory(dir / "settings", picker);
}

template <typename F>
double medianOf(int runs, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10000, 100000};

  std::printf("%9s %11s %11s %13s %9s %11s %9s %12s %9s\n", "messages", "readdir ms", "mlist -i ms",
              "unchanged ms", "/mlist", "one new ms", "/mlist", "marked ms", "/mlist");
  for (const int count : counts) {
    trevasse::testing::TempDir dir;
    const std::filesystem::path root = dir / "Maildir";
    trevasse::bench::fillRead(root, count);
    NoPicker picker;
    const std::unique_ptr<trevasse::mailstore::MailstoreFactory> factory(
        factoryFor(dir.path(), root, picker));
    auto session = factory->createObject("Mapi.Session");
    session->logon();

    const int runs = count >= 100000 ? 7 : 21;
    std::size_t unread = 0;
    plainRead(root);
    const double plain = medianOf(runs, [&] { (void)plainRead(root); });
    const double mlist = medianOf(runs, [&] { (void)mlistUnread(root); });

    ageFolders(root);
    (void)walk(*session, unread);  // the first tick reads everything once
    const double unchanged = medianOf(runs, [&] { (void)walk(*session, unread); });

    // One delivery before each measured tick; each walk then lists it.
    int delivered = 0;
    std::vector<double> afterDelivery;
    for (int i = 0; i < runs; ++i) {
      const std::filesystem::path path =
          root / "new" / (std::to_string(1700000000 + delivered++) + ".M1P1.bench");
      (void)trevasse::base::writeWholeFile(path, "From: b@example.com\nSubject: t\n\nnew\n");
      const auto start = Clock::now();
      const std::size_t listed = walk(*session, unread);
      afterDelivery.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (listed != static_cast<std::size_t>(delivered)) {
        std::fprintf(stderr, "bench: the walk saw %zu unread messages, %d were delivered\n", listed,
                     delivered);
        return 1;
      }
    }
    std::sort(afterDelivery.begin(), afterDelivery.end());
    const double oneNew = afterDelivery[afterDelivery.size() / 2];

    // The station marks the delivered messages read, one per tick.
    std::vector<double> afterMarking;
    for (int i = 0; i < runs; ++i) {
      auto collection = session->inbox()->messages();
      auto item = collection->first();
      if (!item) break;
      item->setUnread(false);
      item->save();
      ageFolders(root);
      const auto start = Clock::now();
      (void)walk(*session, unread);
      afterMarking.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(afterMarking.begin(), afterMarking.end());
    const double marked = afterMarking.empty() ? 0 : afterMarking[afterMarking.size() / 2];

    if (mlist < 0) {
      std::printf("%9d %11.2f %11s %13.3f %9s %11.2f %9s %12.2f %9s  (mblaze is not installed)\n",
                  count, plain, "-", unchanged, "-", oneNew, "-", marked, "-");
    } else {
      std::printf("%9d %11.2f %11.2f %13.3f %8.3fx %11.2f %8.2fx %12.2f %8.2fx\n", count, plain,
                  mlist, unchanged, unchanged / mlist, oneNew, oneNew / mlist, marked,
                  marked / mlist);
    }
  }
  return 0;
}
