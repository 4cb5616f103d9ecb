// Another user racing the station in its attachment folder: the moment the
// station's file for an attachment appears, the racer puts a link to a secret
// file under its name. What is printed and what the copy carries is still the
// fax's own attachment, never the secret.
//
// The folder is the station's alone (0700), so another user cannot reach
// into it at all; the test, which may, plays the racer to show that even a
// swap that did get in would change nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_forward/CopyReader.h"
#include "e2e_forward/Documents.h"
#include "e2e_forward/ForwardRig.h"
#include "e2e_forward/SendingStation.h"
#include "support/PdfText.h"
#include "support/cups/PrivateCups.h"
#include "support/smtp/SmtpTestServer.h"

namespace trevasse::e2e_forward {
namespace {

namespace fs = std::filesystem;

// Watches `folder` and, for every file created in it, puts a symbolic link to
// `target` in its place at once (through a link of another name renamed over
// it, so the swap is one step), whether or not the file is still there.
class Racer {
 public:
  Racer(fs::path folder, fs::path target)
      : folder_(std::move(folder)),
        target_(std::move(target)),
        watch_(::inotify_init1(IN_CLOEXEC)),
        stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (watch_ < 0 || stop_ < 0 || ::inotify_add_watch(watch_, folder_.c_str(), IN_CREATE) < 0) {
      throw std::runtime_error("inotify on " + folder_.string());
    }
    thread_ = std::thread([this] { run(); });
  }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;
  ~Racer() {
    (void)finish();
    ::close(watch_);
    ::close(stop_);
  }

  // Stops once every file created so far has its link; the files it
  // swapped, by name.
  std::vector<std::string> finish() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop_, &one, sizeof one);
      thread_.join();
    }
    return swapped_;
  }

 private:
  void run() {
    std::array<pollfd, 2> fds{{{watch_, POLLIN, 0}, {stop_, POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) > 0 && (fds[1].revents & POLLIN) == 0) answer();
    // Told to stop: every file created so far still gets its link, however
    // far behind a busy machine has left this thread.
    pollfd pending{watch_, POLLIN, 0};
    while (::poll(&pending, 1, 0) > 0) answer();
  }

  // Puts a link in place of each file the events read now tell of.
  void answer() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    const ssize_t got = ::read(watch_, buffer.data(), buffer.size());
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len > 0) plantLink(event->name);
    }
  }

  void plantLink(const std::string& name) {
    // The racer's own links are left alone.
    if (name.starts_with(kOwnPrefix)) return;
    const fs::path file = folder_ / name;
    const fs::path link = folder_ / (kOwnPrefix + name);
    if (::symlink(target_.c_str(), link.c_str()) != 0) return;
    if (::rename(link.c_str(), file.c_str()) != 0) return;
    swapped_.push_back(name);
  }

  static constexpr const char* kOwnPrefix = ".racer-";

  fs::path folder_;
  fs::path target_;
  int watch_;
  int stop_;
  std::vector<std::string> swapped_;  // the racer's own until it is joined
  std::thread thread_;
};

TEST(AttachmentRace, ALinkPlantedInTheFolderNeverChangesWhatIsPrintedOrSent) {
  SendingStation rig;
  auto& [dir, server, cups, station] = rig;

  const std::string secret = pdfShowing("SECRET station password");
  const fs::path secretFile = dir / "secret.pdf";
  testing::writeFile(secretFile, secret);
  const fs::path folder = dir / "attachments";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);

  // The station takes a few milliseconds to write so large a file, so the
  // racer has its link in place long before the station is done with it.
  const std::string pdf = largePdfShowing("Invoice 2024-119");
  ASSERT_GT(pdf.size(), 1'000'000U);
  const std::string unique =
      station.inbox().deliver(testing::internetForm(invoiceFax("Invoice 2024-119", pdf)));

  {
    Racer racer(folder, secretFile);
    station.tick();
    cups.waitUntilSettled();
    station.tick();
    // Once for the copy, and once for the print.
    EXPECT_THAT(racer.finish(), ::testing::AllOf(::testing::SizeIs(::testing::Ge(2U)),
                                                 ::testing::Each("invoice.pdf")));
  }

  EXPECT_TRUE(station.inbox().seen(unique));
  const std::vector<testing::PrivateCups::Job> jobs = cups.jobs();
  ASSERT_EQ(jobs.size(), 1U);
  const std::string printed = testing::layoutText(cups.waitForPdf(jobs[0].id));
  EXPECT_THAT(printed, ::testing::HasSubstr("Invoice 2024-119"));
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("SECRET")));
  ASSERT_EQ(server.received().size(), 1U);
  EXPECT_EQ(readCopy(server.received()[0].content).attachments,
            (std::vector<CopyAttachment>{{"invoice.pdf", pdf}}));
  EXPECT_EQ(testing::readFile(secretFile), secret);
  // What the station made is gone; only the racer's link stands there.
  EXPECT_TRUE(fs::is_symlink(folder / "invoice.pdf"));
}

}  // namespace
}  // namespace trevasse::e2e_forward
