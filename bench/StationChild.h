#pragma once

// The real program, started by a benchmark as a person starts it: its own
// home, a private print scheduler whose default queue is the test printer, a
// local Maildir as its Inbox, and every line it logs kept with the moment it
// arrived. Faxes are delivered as a mail delivery agent delivers them.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/WholeFile.h"
#include "support/ChildProgram.h"
#include "support/IsolatedHome.h"
#include "support/PdfObjects.h"
#include "support/StationFiles.h"
#include "support/TempDir.h"
#include "support/cups/PrivateCups.h"

namespace trevasse::bench {

using Clock = std::chrono::steady_clock;

// A one-page PDF that poppler opens, `padding` bytes larger than it needs to
// be (a stream nobody draws, of bytes that do not compress).
inline std::string faxPdf(std::size_t padding) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
  };
  const std::string drawing = "0 0 m 100 100 l S";
  objects.push_back("<< /Length " + std::to_string(drawing.size()) + " >>\nstream\n" + drawing +
                    "\nendstream");
  std::string filler(padding, '\0');
  unsigned state = 12345;
  for (char& c : filler) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  objects.push_back("<< /Length " + std::to_string(filler.size()) + " >>\nstream\n" + filler +
                    "\nendstream");
  return testing::pdfOfObjects(objects);
}

inline std::string base64(const std::string& bytes) {
  static const char* const digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 57 + 8);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto at = [&](std::size_t k) {
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    const unsigned triple = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += digits[(triple >> 18) & 63];
    out += digits[(triple >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(triple >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[triple & 63] : '=';
    if ((column += 4) >= 76) {
      out += '\n';
      column = 0;
    }
  }
  return out + "\n";
}

// A fax as a gateway sends it: to an RFC 3192 address, its PDF attached as
// `name`.
inline std::string faxMail(const std::string& name, const std::string& pdf) {
  return "From: Gateway <gateway@fax.example>\n"
         "To: Fax <FAX=+4930123456@fax.example>\n"
         "Subject: " +
         name +
         "\nDate: Mon, 14 Dec 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"part\"\n\n"
         "--part\nContent-Type: text/plain\n\nA fax.\n"
         "--part\nContent-Type: application/pdf; name=\"" +
         name + "\"\nContent-Disposition: attachment; filename=\"" + name +
         "\"\nContent-Transfer-Encoding: base64\n\n" + base64(pdf) + "--part--\n";
}

// A log line and when it arrived.
struct LogLine {
  Clock::time_point at;
  std::string text;
};

class StationChild {
 public:
  // Starts the scheduler and the program on `maildir` (made when missing).
  StationChild(const std::filesystem::path& maildir, int interval) : maildir_(maildir) {
    for (const char* sub : {"new", "cur", "tmp"})
      std::filesystem::create_directories(maildir / sub);
    cups_.addTestQueue("Bench");
    home_ = std::make_unique<testing::IsolatedHome>(dir_ / "home", cups_.socket());
    testing::StationSettings settings;
    settings.interval = interval;
    testing::writeFile(home_->settingsFolder() / "Trevasse.ini", testing::trevasseIni(settings));
    testing::StationProfile profile;
    profile.store = "maildir:" + maildir.string();
    profile.transport = "maildir:" + (dir_ / "Delivered").string();
    testing::writeFile(home_->settingsFolder() / "profiles.ini", testing::profilesIni(profile));

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    program_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{TREVASSE_PROGRAM},
                                                       testing::programEnvironment(*home_),
                                                       testing::ChildOutput::into(ends[1]));
    ::close(ends[1]);
    reader_ = std::thread([this, fd = ends[0]] { readLines(fd); });
  }

  ~StationChild() {
    program_->end(SIGTERM);
    reader_.join();
  }
  StationChild(const StationChild&) = delete;
  StationChild& operator=(const StationChild&) = delete;

  [[nodiscard]] pid_t pid() const { return program_->pid(); }

  // Delivers through tmp/ into new/; the moment of the rename.
  Clock::time_point deliver(const std::string& unique, const std::string& mail) {
    const std::filesystem::path staging = maildir_ / "tmp" / unique;
    if (base::writeWholeFile(staging, mail)) throw std::runtime_error("cannot deliver");
    const Clock::time_point at = Clock::now();
    std::filesystem::rename(staging, maildir_ / "new" / unique);
    return at;
  }

  // The first line from `from` on that holds `text`, waiting up to `patience`.
  std::optional<LogLine> waitForLine(const std::string& text, std::size_t from = 0,
                                     std::chrono::seconds patience = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<LogLine> found;
    arrived_.wait_for(lock, patience, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text.find(text) != std::string::npos) {
          found = lines_[i];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  std::size_t linesSoFar() {
    const std::lock_guard lock(mutex_);
    return lines_.size();
  }

  // The program's resident memory, in kB, from /proc.
  [[nodiscard]] long residentKilobytes() const {
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid()) + "/status").c_str(), "r");
    if (status == nullptr) return -1;
    char line[256];
    long kilobytes = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1) break;
    }
    std::fclose(status);
    return kilobytes;
  }

 private:
  void readLines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const Clock::time_point at = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        {
          const std::lock_guard lock(mutex_);
          lines_.push_back({at, pending.substr(0, end)});
        }
        pending.erase(0, end + 1);
        arrived_.notify_all();
      }
    }
    ::close(fd);
    const std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  testing::TempDir dir_;
  std::filesystem::path maildir_;
  testing::PrivateCups cups_;
  std::unique_ptr<testing::IsolatedHome> home_;
  std::unique_ptr<testing::ChildProgram> program_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<LogLine> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace trevasse::bench
