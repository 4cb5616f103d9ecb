#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailstore/AddressPicker.h"
#include "mailstore/MailstoreSession.h"
#include "support/TempDir.h"

namespace trevasse::testing {

// HOME pointed at a test's own folder for as long as the object lives, so
// "~/" in a profile (the default Outbox and Sent folders among them) can never
// reach a real home.
class HomeAt {
 public:
  explicit HomeAt(const std::filesystem::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeAt() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeAt(const HomeAt&) = delete;
  HomeAt& operator=(const HomeAt&) = delete;

 private:
  std::optional<std::string> old_;
};

// A real Maildir in a temporary folder, and the profile that reads it. HOME
// is the fixture's folder meanwhile.
class MaildirFixture {
 public:
  MaildirFixture() {
    for (const char* sub : {"new", "cur", "tmp"}) std::filesystem::create_directories(root() / sub);
    writeProfiles("[Profiles]\nDefault=Local\n\n[Local]\nStore=maildir:" + root().string() +
                  "\nTransport=maildir:" + (dir_ / "Delivered").string() +
                  "\nFrom=Fax station <fax@example.com>\n");
  }

  [[nodiscard]] std::filesystem::path root() const { return dir_ / "Maildir"; }
  [[nodiscard]] std::filesystem::path settings() const { return dir_ / "settings"; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

  void writeProfiles(const std::string& content) const {
    writeFile(settings() / "profiles.ini", content);
  }

  // Delivers the way a mail delivery agent does: write into tmp/, then rename
  // into new/ (or straight into cur/ with flags, as a client leaves it).
  void deliver(const std::string& fileName, const std::string& content,
               bool intoCur = false) const {
    const std::filesystem::path staging = root() / "tmp" / fileName;
    writeFile(staging, content);
    std::filesystem::rename(staging, root() / (intoCur ? "cur" : "new") / fileName);
  }

  // The names in new/ and cur/, as "new/NAME" and "cur/NAME", sorted.
  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const char* sub : {"new", "cur"}) {
      for (const auto& item : std::filesystem::directory_iterator(root() / sub)) {
        names.push_back(std::string(sub) + "/" + item.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir dir_;
  HomeAt home_{dir_.path()};
};

// An address-book dialog that answers as told and remembers what it was shown.
class FakeAddressPicker final : public mailstore::AddressPicker {
 public:
  std::optional<std::vector<mailstore::AddressBookEntry>> pick(
      const std::string& title, const std::vector<mailstore::AddressBookEntry>& entries) override {
    shownTitle = title;
    shownEntries = entries;
    if (cancel) return std::nullopt;
    std::vector<mailstore::AddressBookEntry> chosen;
    for (const std::size_t position : choose) chosen.push_back(entries.at(position));
    return chosen;
  }

  bool cancel = false;
  std::vector<std::size_t> choose;
  std::string shownTitle;
  std::vector<mailstore::AddressBookEntry> shownEntries;
};

// A logged-on session on the fixture's default profile.
inline std::shared_ptr<model::Session> logOn(const MaildirFixture& maildir,
                                             mailstore::AddressPicker& picker,
                                             mailstore::StoreOpeners openers = {}) {
  mailstore::MailstoreFactory factory(maildir.settings(), picker, std::move(openers));
  auto session = factory.createObject("Mapi.Session");
  session->logon();
  return session;
}

// Every message of the Inbox in walk order.
inline std::vector<std::shared_ptr<model::MailItem>> walk(model::Session& session) {
  std::vector<std::shared_ptr<model::MailItem>> items;
  auto messages = session.inbox()->messages();
  for (auto item = messages->first(); item; item = messages->next()) items.push_back(item);
  return items;
}

// Messages delivered into a fresh Maildir one second apart, and walked
// through a logged-on session.
struct Walked {
  MaildirFixture maildir;
  FakeAddressPicker picker;
  std::shared_ptr<model::Session> session;
  std::vector<std::shared_ptr<model::MailItem>> items;

  explicit Walked(const std::vector<std::string>& messages) {
    long long time = 1700000500;
    for (const std::string& message : messages) {
      maildir.deliver(std::to_string(time++) + ".M1P1.host", message);
    }
    session = logOn(maildir, picker);
    items = walk(*session);
  }
};

}  // namespace trevasse::testing
