// The memory that one message takes while the station reads it, parses it
// and saves its attachments, and what is left of it once it is let go. Each
// message is handled through the model as the station does: a Maildir store
// in a temporary folder, its message object, the text and the attachments'
// types and sizes, and every attachment saved into an attachment folder and
// removed again; then the message is marked read and let go.
//
// Messages: 48 MB of small MIME parts (small attachments), about 212 MB with
// one attachment of 150 MiB (base64 of random bytes) and a text part, and
// 10 MB of "<br>" in an HTML body. For each it prints the peak memory above
// the size before (VmHWM against VmRSS) for parseMessage on the bytes alone
// and for the whole handling, and the resident size after the message was
// let go. Targets: the peak at most 64 MiB plus twice the largest
// attachment, the resident size after within 10 MB of the size before.
//
// Each message is handled in a child process of its own, so that one
// message's peak is not another's.
//
// Usage: message_memory_bench [CASE parse|handle]
// With a case (1, 2 or 3) it measures that one in this process, for a heap
// profiler to follow.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/WholeFile.h"
#include "mailstore/Items.h"
#include "mailstore/MailParser.h"
#include "mailstore/MaildirStore.h"
#include "platform/AttachmentFolder.h"
#include "support/TempDir.h"

namespace {

using namespace trevasse;

constexpr double kMib = 1024.0 * 1024.0;

// One figure of /proc/self/status, in KiB ("VmRSS", "VmHWM").
long statusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::atol(line.c_str() + length + 1);
    }
  }
  return -1;
}

// Makes VmHWM start again from the present resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes a message to a file piece by piece, so that the bench itself never
// holds one in memory.
class MessageFile {
 public:
  explicit MessageFile(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ~MessageFile() { std::fclose(file_); }
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  void write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), file_);
    written_ += text.size();
  }
  [[nodiscard]] std::size_t written() const { return written_; }

  // `bytes` random bytes in base64, in lines of 76 characters.
  void base64OfRandom(std::size_t bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string line;
    unsigned char chunk[57];
    while (bytes > 0) {
      const std::size_t take = std::min<std::size_t>(bytes, sizeof chunk);
      for (std::size_t i = 0; i < take; ++i) chunk[i] = static_cast<unsigned char>(random_());
      line.clear();
      for (std::size_t i = 0; i < take; i += 3) {
        const unsigned group = (chunk[i] << 16) | (i + 1 < take ? chunk[i + 1] << 8 : 0) |
                               (i + 2 < take ? chunk[i + 2] : 0);
        line += kAlphabet[(group >> 18) & 63];
        line += kAlphabet[(group >> 12) & 63];
        line += i + 1 < take ? kAlphabet[(group >> 6) & 63] : '=';
        line += i + 2 < take ? kAlphabet[group & 63] : '=';
      }
      line += '\n';
      write(line);
      bytes -= take;
    }
  }

 private:
  std::FILE* file_;
  std::size_t written_ = 0;
  std::minstd_rand random_{20240611};
};

struct Case {
  const char* name;
  std::size_t largestAttachment;  // decoded, in bytes
  void (*make)(const std::filesystem::path&);
};

// Small attachments of 600 bytes each, until the message holds 48 MB.
void smallParts(const std::filesystem::path& path) {
  MessageFile file(path);
  file.write(
      "From: Scanner <scan@example.com>\nTo: fax@example.com\nSubject: many small parts\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"part\"\n\n"
      "--part\nContent-Type: text/plain; charset=utf-8\n\nEvery page of the scan.\n");
  for (std::size_t i = 0; file.written() < 48'000'000; ++i) {
    const std::string name = "page-" + std::to_string(i) + ".bin";
    file.write("--part\nContent-Type: application/octet-stream; name=\"" + name +
               "\"\nContent-Disposition: attachment; filename=\"" + name +
               "\"\nContent-Transfer-Encoding: base64\n\n");
    file.base64OfRandom(600);
  }
  file.write("--part--\n");
}

// One attachment of 150 MiB and a text part: about 212 MB as delivered.
void oneLargeAttachment(const std::filesystem::path& path) {
  MessageFile file(path);
  file.write(
      "From: Scanner <scan@example.com>\nTo: fax@example.com\nSubject: one large scan\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"part\"\n\n"
      "--part\nContent-Type: text/plain; charset=utf-8\n\nThe whole archive, scanned.\n"
      "--part\nContent-Type: application/octet-stream; name=\"archive.bin\"\n"
      "Content-Disposition: attachment; filename=\"archive.bin\"\n"
      "Content-Transfer-Encoding: base64\n\n");
  file.base64OfRandom(150u << 20);
  file.write("--part--\n");
}

// An HTML body of nothing but line breaks, 10 MB of them.
void lineBreaks(const std::filesystem::path& path) {
  MessageFile file(path);
  file.write(
      "From: Ann <ann@example.com>\nSubject: breaks\nMIME-Version: 1.0\n"
      "Content-Type: text/html; charset=utf-8\n\n<html><body>");
  std::string unit;
  while (unit.size() < 100'000) unit += "<br>";
  for (int i = 0; i < 100; ++i) file.write(unit);
  file.write("</body></html>\n");
}

struct Figures {
  std::size_t messageBytes = 0;
  // VmHWM above VmRSS: for parseMessage alone, the bytes already read, or
  // for the whole handling.
  long peakKib = 0;
  long leftKib = 0;  // VmRSS after the message was let go, above the size before
  int attachments = 0;
  std::uint64_t savedBytes = 0;
};

// Reads, parses and saves the message of `maildir` as the station does, and
// lets it go again.
std::uint64_t handle(const std::filesystem::path& maildir, const std::filesystem::path& folder,
                     int& attachments) {
  auto context = std::make_shared<mailstore::StoreContext>();
  context->profileName = "bench";
  context->store = std::make_shared<mailstore::MaildirStore>(maildir);
  std::vector<mailstore::StoreEntry> entries = context->store->list();
  if (entries.size() != 1) std::exit(1);
  mailstore::StoredMailItem message(context, std::move(entries.front()));
  std::uint64_t saved = 0;
  (void)message.type();
  (void)message.subject();
  (void)message.text();
  const platform::AttachmentFolder attachmentFolder(folder);
  const std::shared_ptr<model::AttachmentCollection> list = message.attachments();
  attachments = list->count();
  for (int i = 1; i <= list->count(); ++i) {
    const std::shared_ptr<model::Attachment> attachment = list->item(i);
    (void)attachment->mimeType();
    (void)attachment->size();
    platform::AttachmentFolder::Created created =
        attachmentFolder.create(platform::literalFileName(attachment->name(), i));
    if (!created.file) {
      std::fprintf(stderr, "bench: %s\n", created.reason.c_str());
      std::exit(1);
    }
    attachment->writeToDescriptor(created.file->descriptor());
    saved += static_cast<std::uint64_t>(::lseek(created.file->descriptor(), 0, SEEK_CUR));
  }
  message.setUnread(false);
  message.save();
  return saved;
}

// The message of `c` in a fresh Maildir, parsed alone or handled whole.
Figures measure(const Case& c, bool handled) {
  Figures figures;
  testing::TempDir dir;
  const std::filesystem::path maildir = dir / "Maildir";
  for (const char* sub : {"new", "cur", "tmp"}) std::filesystem::create_directories(maildir / sub);
  const std::filesystem::path file = maildir / "cur" / "1700000000.M1P1.bench:2,";
  c.make(file);
  figures.messageBytes = std::filesystem::file_size(file);

  // What every message pays once (the parser's initialisation, its tables)
  // is paid before the figures are taken.
  (void)mailstore::parseMessage(
      "From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/html\n\n<p>warm</p>\n--b\nContent-Type: application/pdf\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0=\n--b--\n");
  if (!handled) {
    std::string raw;
    raw.reserve(figures.messageBytes);
    if (base::readWholeFile(file, raw)) std::exit(1);
    resetPeak();
    const long before = statusKib("VmRSS");
    const mailstore::ParsedMessage parsed = mailstore::parseMessage(raw);
    if (!parsed.refusal.empty()) std::fprintf(stderr, "refused: %s\n", parsed.refusal.c_str());
    figures.peakKib = statusKib("VmHWM") - before;
    return figures;
  }
  resetPeak();
  const long before = statusKib("VmRSS");
  figures.savedBytes = handle(maildir, dir / "attachments", figures.attachments);
  figures.peakKib = statusKib("VmHWM") - before;
  figures.leftKib = statusKib("VmRSS") - before;
  return figures;
}

bool inChild(const Case& c, bool handled, Figures& figures) {
  int channel[2];
  if (::pipe(channel) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child < 0) std::exit(1);
  if (child == 0) {
    ::close(channel[0]);
    const Figures measured = measure(c, handled);
    const bool written = ::write(channel[1], &measured, sizeof measured) == sizeof measured;
    ::_exit(written ? 0 : 1);
  }
  ::close(channel[1]);
  const bool read = ::read(channel[0], &figures, sizeof figures) == sizeof figures;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Case cases[] = {
      {"small parts", 600, smallParts},
      {"one large attachment", std::size_t{150} << 20, oneLargeAttachment},
      {"HTML of <br>", 0, lineBreaks},
  };
  if (argc == 3) {
    const int which = std::atoi(argv[1]);
    if (which < 1 || which > 3) return 2;
    const Figures figures = measure(cases[which - 1], std::strcmp(argv[2], "handle") == 0);
    std::printf("%s: peak +%.1f MiB, let go %+.1f MB\n", cases[which - 1].name,
                static_cast<double>(figures.peakKib) / 1024.0,
                static_cast<double>(figures.leftKib) * 1024.0 / 1e6);
    return 0;
  }
  for (const Case& c : cases) {
    Figures parsed;
    Figures handled;
    if (!inChild(c, false, parsed) || !inChild(c, true, handled)) {
      std::printf("%s: failed\n", c.name);
      continue;
    }
    const double target = 64 + 2 * static_cast<double>(c.largestAttachment) / kMib;
    const double parsing = static_cast<double>(parsed.peakKib) / 1024.0;
    const double handling = static_cast<double>(handled.peakKib) / 1024.0;
    std::printf(
        "%s, %.1f MB, %d attachments (%.1f MB saved):\n"
        "  parse alone  peak +%6.1f MiB (target %.1f MiB: peak/target %.2f)\n"
        "  handling     peak +%6.1f MiB (target %.1f MiB: peak/target %.2f)\n"
        "  let go       RSS  %+6.1f MB above the start (target: within 10 MB)\n",
        c.name, static_cast<double>(handled.messageBytes) / 1e6, handled.attachments,
        static_cast<double>(handled.savedBytes) / 1e6, parsing, target, parsing / target, handling,
        target, handling / target, static_cast<double>(handled.leftKib) * 1024.0 / 1e6);
  }
  return 0;
}
