// The transports that need no network: the local mail program (a stand-in
// script written by the test records what it was given) and Maildir delivery;
// also the refusals every transport makes before sending, and the factory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>

#include "MailFixtures.h"
#include "mailstore/transport/MaildirTransport.h"
#include "mailstore/transport/SendmailTransport.h"
#include "mailstore/transport/SmtpTransport.h"
#include "mailstore/transport/Transport.h"
#include "model/MessagingError.h"
#include "support/TempDir.h"
#include "support/smtp/TestProcess.h"

namespace trevasse::mailstore::transport {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string& kMessage = testing::kPlainMessage;

// The stand-in mail program inherits this program's environment.
class IsolatedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testing::isolateThisProcess(dir_.path()); }

 private:
  TempDir dir_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new IsolatedEnvironment);

// A stand-in for the mail program: it writes its arguments (NUL-separated)
// and its input beside itself, says something on standard error, and exits
// with the status in the file "exit-status" (0 without it).
class FakeSendmail {
 public:
  FakeSendmail() {
    writeFile(program(),
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "printf '%s\\0' \"$@\" > \"$dir/args\"\n"
              "cat > \"$dir/input\"\n"
              "echo 'sendmail: stand-in says no' >&2\n"
              "exit $(cat \"$dir/exit-status\" 2>/dev/null || echo 0)\n");
    ::chmod(program().c_str(), 0755);
  }
  [[nodiscard]] std::filesystem::path program() const { return dir_ / "sendmail"; }
  [[nodiscard]] bool ran() const { return std::filesystem::exists(dir_ / "args"); }
  [[nodiscard]] std::vector<std::string> arguments() const {
    std::vector<std::string> result;
    const std::string all = readFile(dir_ / "args");
    for (std::size_t start = 0, end; start < all.size(); start = end + 1) {
      end = all.find('\0', start);
      result.push_back(all.substr(start, end - start));
    }
    return result;
  }
  [[nodiscard]] std::string input() const { return readFile(dir_ / "input"); }
  void exitWith(int status) const { writeFile(dir_ / "exit-status", std::to_string(status)); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST(SendmailTransport, RunsTheProgramWithAnArgumentVectorAndTheMessageOnItsInput) {
  FakeSendmail sendmail;
  SendmailTransport transport(sendmail.program());
  // Shell syntax in an address stays one literal argument: no shell runs.
  const std::string odd = "x;touch${IFS}pwned`id`@example.com";
  const base::Outcome result =
      transport.send("fax@example.com", {"ann@example.com", odd}, kMessage);
  ASSERT_TRUE(result.ok()) << result.reason();
  EXPECT_EQ(sendmail.arguments(), (std::vector<std::string>{"-i", "-f", "fax@example.com", "--",
                                                            "ann@example.com", odd}));
  EXPECT_EQ(sendmail.input(), kMessage);
  EXPECT_FALSE(std::filesystem::exists(sendmail.dir() / "pwned"));
}

TEST(SendmailTransport, TheNullSenderIsPassedAsAnglesAlone) {
  FakeSendmail sendmail;
  ASSERT_TRUE(SendmailTransport(sendmail.program()).send("", {"ann@example.com"}, kMessage).ok());
  EXPECT_EQ(sendmail.arguments().at(2), "<>");
}

TEST(SendmailTransport, ExitStatusDecidesTheOutcome) {
  struct Case {
    int status{};
    bool permanent{};
  };
  for (const Case& c :
       {Case{.status = 75, .permanent = false}, Case{.status = 1, .permanent = true},
        Case{.status = 67, .permanent = true}}) {
    FakeSendmail sendmail;
    sendmail.exitWith(c.status);
    const base::Outcome result = SendmailTransport(sendmail.program())
                                     .send("fax@example.com", {"ann@example.com"}, kMessage);
    EXPECT_EQ(result,
              base::Outcome::failure("send: " + sendmail.program().string() + ": exit status " +
                                         std::to_string(c.status) + ": sendmail: stand-in says no",
                                     c.permanent))
        << c.status;
  }
}

TEST(SendmailTransport, AMissingProgramIsPermanent) {
  TempDir dir;
  const base::Outcome result = SendmailTransport(dir / "no-such-sendmail")
                                   .send("fax@example.com", {"a@example.com"}, kMessage);
  EXPECT_TRUE(result.permanent());
  EXPECT_EQ(
      result.reason().rfind("send: " + (dir / "no-such-sendmail").string() + ": cannot run: ", 0),
      0U)
      << result.reason();
}

TEST(SendmailTransport, AProgramThatNeverAnswersIsKilledAndReapedAndTheSendIsTransient) {
  // A mail program stuck on a relay that never answers; the second one also
  // shrugs off the polite request to end, which it passes on to what it runs.
  for (const std::string ignoresTerm : {"", "trap '' TERM\n"}) {
    SCOPED_TRACE(ignoresTerm.empty() ? "ends on SIGTERM" : "ignores SIGTERM");
    TempDir dir;
    const std::filesystem::path program = dir / "sendmail";
    writeFile(program, "#!/bin/sh\n" + ignoresTerm +
                           "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n");
    ::chmod(program.c_str(), 0755);

    const base::Outcome result = SendmailTransport(program, std::chrono::seconds(1))
                                     .send("fax@example.com", {"ann@example.com"}, kMessage);

    EXPECT_EQ(result, base::Outcome::transient("send: sendmail: " + program.string() +
                                               ": no answer within 1 s"));
    const pid_t pid = std::stoi(readFile(dir / "pid"));
    // Gone and reaped: a zombie would still answer kill(pid, 0).
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(MaildirTransport, DeliversThroughTmpIntoNewUnderUniqueNames) {
  TempDir dir;
  const auto folder = dir / "Delivered";  // created on first delivery
  MaildirTransport transport(folder);
  ASSERT_TRUE(transport.send("fax@example.com", {"ann@example.com"}, kMessage).ok());
  ASSERT_TRUE(transport.send("fax@example.com", {"ann@example.com"}, "second\n").ok());

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "new"))
    names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 2U);
  EXPECT_NE(names[0], names[1]);
  const std::regex uniqueName(R"(\d+\.M\d+P\d+Q\d+\.[^/:]+)");
  for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, uniqueName)) << name;
  std::vector<std::string> contents = {readFile(folder / "new" / names[0]),
                                       readFile(folder / "new" / names[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{kMessage, "second\n"}));
  EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "cur"));
  EXPECT_EQ(std::filesystem::status(folder / "new" / names[0]).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(MaildirTransport, AFileWhereTheFolderShouldBeIsPermanent) {
  TempDir dir;
  writeFile(dir / "Delivered", "not a folder");
  const base::Outcome result =
      MaildirTransport(dir / "Delivered").send("", {"ann@example.com"}, kMessage);
  EXPECT_EQ(result, base::Outcome::permanent("send: " + (dir / "Delivered").string() +
                                             ": Not a directory"));
}

// Whatever the transport, these never get as far as sending.
TEST(Transports, RefuseAHostileEnvelopeBeforeSendingAnything) {
  struct Case {
    const char* what{};
    std::string from{};
    std::vector<std::string> recipients{};
    std::string reasonPart{};
  };
  const Case cases[] = {
      {.what = "recipient beginning with -",
       .from = "fax@example.com",
       .recipients = {"ann@example.com", "-oQ/tmp/x"},
       .reasonPart = "-oQ/tmp/x: address begins with \"-\""},
      {.what = "recipient with CR LF",
       .from = "fax@example.com",
       .recipients = {"ann@example.com\r\nRCPT TO:<evil@x>"},
       .reasonPart = "ann@example.com\\r\\nRCPT TO:<evil@x>: address holds a line break"},
      {.what = "recipient with LF",
       .from = "fax@example.com",
       .recipients = {"ann@example.com\n"},
       .reasonPart = "address holds a line break"},
      {.what = "sender beginning with -",
       .from = "-bs",
       .recipients = {"ann@example.com"},
       .reasonPart = "-bs: address begins with \"-\""},
      {.what = "sender with CR",
       .from = "fax@example.com\rX",
       .recipients = {"ann@example.com"},
       .reasonPart = "address holds a line break"},
      {.what = "empty recipient",
       .from = "fax@example.com",
       .recipients = {""},
       .reasonPart = "empty recipient address"},
      {.what = "no recipients",
       .from = "fax@example.com",
       .recipients = {},
       .reasonPart = "no recipients"},
  };
  for (const auto& c : cases) {
    FakeSendmail sendmail;
    TempDir maildir;
    SendmailTransport viaSendmail(sendmail.program());
    MaildirTransport viaMaildir(maildir / "Delivered");
    for (Transport* transport : std::initializer_list<Transport*>{&viaSendmail, &viaMaildir}) {
      const base::Outcome result = transport->send(c.from, c.recipients, kMessage);
      EXPECT_TRUE(result.permanent()) << c.what;
      EXPECT_EQ(result.reason().rfind("send: ", 0), 0U) << result.reason();
      EXPECT_NE(result.reason().find(c.reasonPart), std::string::npos)
          << c.what << ": " << result.reason();
      EXPECT_EQ(result.reason().find_first_of("\r\n"), std::string::npos) << c.what;
    }
    EXPECT_FALSE(sendmail.ran()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(maildir / "Delivered")) << c.what;
  }
}

TEST(TransportFactory, MakesTheTransportTheUrlNames) {
  EXPECT_NE(
      dynamic_cast<SmtpTransport*>(makeTransport("smtp://fax@mail.example.com:587", {}).get()),
      nullptr);
  EXPECT_NE(dynamic_cast<SmtpTransport*>(makeTransport("smtps://mail.example.com:465", {}).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<SmtpTransport*>(makeTransport("SMTP://mail.example.com", {}).get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<SendmailTransport*>(makeTransport("sendmail:/usr/sbin/sendmail", {}).get()),
      nullptr);
  EXPECT_NE(dynamic_cast<MaildirTransport*>(makeTransport("maildir:/var/mail/x", {}).get()),
            nullptr);
}

TEST(TransportFactory, AMaildirUnderTheHomeFolderIsDeliveredThere) {
  auto transport = makeTransport("maildir:~/Delivered", {});
  ASSERT_TRUE(transport->send("fax@example.com", {"ann@example.com"}, kMessage).ok());
  const auto folder = std::filesystem::path(std::getenv("HOME")) / "Delivered" / "new";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::is_empty(folder));
}

TEST(TransportFactory, RefusesWhatItCannotUse) {
  struct Case {
    std::string url{};
    std::string error{};
  };
  const Case cases[] = {
      {.url = "ftp://mail.example.com",
       .error = "logon: the transport address of profile Office is not valid: unknown scheme "
                "(smtp, smtps, sendmail or maildir) (ftp://***)"},
      {.url = "ftp://fax:hunter2@mail.example.com",
       .error = "logon: the transport address of profile Office is not valid: unknown scheme "
                "(smtp, smtps, sendmail or maildir) (ftp://***:***@***)"},
      {.url = "fax:hunter2@mail.example.com",
       .error = "logon: the transport address of profile Office is not valid: unknown scheme "
                "(smtp, smtps, sendmail or maildir) (***:***@***)"},
      {.url = "mail.example.com",
       .error = "logon: the transport address of profile Office is not valid: no scheme (***)"},
      {.url = "smtp://fax:hunter2@mail.example.com:587",
       .error = "logon: the smtp address of profile Office is not valid: a password in the address "
                "is refused; put it into the password file (smtp://***:***@***:***)"},
      {.url = "smtp://fax:hun/ter2@mail.example.com:587",
       .error = "logon: the smtp address of profile Office is not valid: not a valid URL "
                "(smtp://***:***/***@***:***)"},
      {.url = "smtps://fax:hun#ter2@mail.example.com",
       .error = "logon: the smtp address of profile Office is not valid: not a valid URL "
                "(smtps://***:***#***@***)"},
      {.url = "smtp://",
       .error =
           "logon: the smtp address of profile Office is not valid: not a valid URL (smtp://)"},
      {.url = "sendmail:sendmail",
       .error = "transport: sendmail:sendmail: the program needs an absolute path"},
      {.url = "maildir:Delivered",
       .error = "transport: maildir:Delivered: the folder needs an absolute path"},
  };
  TransportSettings settings;
  settings.profileName = "Office";
  for (const auto& c : cases) {
    try {
      makeTransport(c.url, settings);
      ADD_FAILURE() << c.url << ": accepted";
    } catch (const model::MessagingError& error) {
      EXPECT_TRUE(error.permanent()) << c.url;
      EXPECT_EQ(std::string(error.what()), c.error);
      for (const char* secret : {"hunter2", "hun", "ter2"}) {
        EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
      }
    }
  }
}

// Each kind of refusal the factory makes is the profile's fault, whichever
// transport reads the address.
TEST(TransportFactory, ARefusedAddressIsAProfileError) {
  TransportSettings settings;
  settings.profileName = "Office";
  for (const char* url :
       {"ftp://mail.example.com", "mail.example.com", "smtp://fax:hunter2@mail.example.com:587",
        "smtp://", "sendmail:sendmail", "maildir:Delivered"}) {
    EXPECT_THROW(makeTransport(url, settings), model::ProfileError) << url;
  }
}

TEST(SmtpTransport, OnlyALiteralLoopbackAddressCountsAsLoopback) {
  for (const char* host :
       {"127.0.0.1", "127.1.2.3", "127.255.255.254", "[::1]", "::1", "[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(SmtpTransport::isLiteralLoopback(host)) << host;
  }
  for (const char* host :
       {"localhost", "localhost.", "128.0.0.1", "10.0.0.1", "127.0.0.1.example.com", "127.1",
        "[::ffff:127.0.0.1]", "[::2]", "mail.example.com", ""}) {
    EXPECT_FALSE(SmtpTransport::isLiteralLoopback(host)) << host;
  }
}

}  // namespace
}  // namespace trevasse::mailstore::transport
