#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "MaildirFixture.h"
#include "base/FileCalls.h"
#include "mailstore/Items.h"
#include "mailstore/MailParser.h"

namespace trevasse::mailstore {
namespace {

using testing::Walked;

// A document that is sniffed as a PDF, and long enough that it is decoded
// in many pieces: bytes of every value, or only printable ones for a part
// that is sent without a transfer encoding.
std::string documentBytes(std::size_t size, bool printable) {
  std::string bytes = "%PDF-1.4\n";
  std::uint32_t state = 2024;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    const auto value = static_cast<unsigned char>(state >> 24);
    if (!printable) {
      bytes += static_cast<char>(value);
    } else {
      bytes += bytes.size() % 70 == 0 ? '\n' : static_cast<char>('!' + value % 94);
    }
  }
  return bytes;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto at = [&](std::size_t k) -> std::uint32_t {
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    if ((i / 3 + 1) % 19 == 0) out += '\n';
  }
  return out + "\n";
}

// Every byte that is not printable as it stands is written =XX, and lines
// are broken softly; so the decoded bytes are exactly the ones encoded.
std::string quotedPrintable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t line = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    std::string piece(1, c);
    if (byte <= ' ' || byte == '=' || byte >= 0x7F) piece = {'=', kHex[byte >> 4], kHex[byte & 15]};
    if (line + piece.size() > 72) {
      out += "=\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  }
  return out + "\n";
}

// After a preamble that puts the "begin" line across the first 4 KiB, where
// the decoder is handed its second piece of the part.
std::string uuencoded(std::string_view bytes) {
  std::string out;
  while (out.size() < 4090) out += "This archive was made on the scanner.\n";
  out.resize(4090);
  out += "\nbegin 644 document.pdf\n";
  const auto character = [](std::uint32_t value) {
    return value == 0 ? '`' : static_cast<char>(' ' + value);
  };
  for (std::size_t at = 0; at < bytes.size(); at += 45) {
    const std::string_view line = bytes.substr(at, 45);
    out += character(static_cast<std::uint32_t>(line.size()));
    for (std::size_t i = 0; i < line.size(); i += 3) {
      const auto byte = [&](std::size_t k) -> std::uint32_t {
        return k < line.size() ? static_cast<unsigned char>(line[k]) : 0u;
      };
      const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
      for (const int shift : {18, 12, 6, 0}) out += character(group >> shift & 63);
    }
    out += '\n';
  }
  return out + "`\nend\n";
}

std::string asSent(std::string_view bytes) { return std::string(bytes) + "\n"; }

std::string withAttachment(const std::string& encoding, const std::string& carried) {
  return "From: Scanner <scan@example.com>\nSubject: scan\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"part\"\n\n"
         "--part\nContent-Type: text/plain\n\nThe scan is attached.\n"
         "--part\nContent-Type: application/octet-stream\n"
         "Content-Disposition: attachment; filename=\"document.pdf\"\n" +
         (encoding.empty() ? "" : "Content-Transfer-Encoding: " + encoding + "\n") + "\n" +
         carried + "--part--\n";
}

// The bytes an attachment writes into a fresh file through its descriptor.
std::string writtenThroughDescriptor(model::Attachment& attachment,
                                     const std::filesystem::path& path) {
  std::error_code error;
  const base::UniqueFd fd = base::openFile(path, O_RDWR | O_CREAT | O_TRUNC, error, 0600);
  EXPECT_FALSE(error) << error.message();
  attachment.writeToDescriptor(fd.get());
  return testing::readFile(path);
}

struct EncodingCase {
  const char* name;
  std::string encoding;  // the Content-Transfer-Encoding; empty for none
  std::string (*encode)(std::string_view);
  bool printable;  // whether the bytes must stay printable to be sent this way
};

void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }

class EncodedAttachment : public ::testing::TestWithParam<EncodingCase> {};

// An attachment is decoded from the message only when it is read, a piece at
// a time; its bytes, size and type are still those that were sent, however
// the pieces fall.
TEST_P(EncodedAttachment, TheAttachmentIsTheBytesThatWereSent) {
  const EncodingCase& c = GetParam();
  const std::string bytes = documentBytes(700 * 1024, c.printable);
  Walked walked({withAttachment(c.encoding, c.encode(bytes))});
  ASSERT_EQ(walked.items.size(), 1u);
  EXPECT_EQ(walked.items[0]->text(), "The scan is attached.");
  auto attachments = walked.items[0]->attachments();
  ASSERT_EQ(attachments->count(), 1);
  auto attachment = attachments->item(1);
  EXPECT_EQ(attachment->name(), "document.pdf");
  EXPECT_EQ(attachment->mimeType(), "application/pdf");
  EXPECT_EQ(attachment->size(), bytes.size());

  const auto saved = walked.maildir.dir() / "saved.pdf";
  attachment->writeToFile(saved.string());
  EXPECT_TRUE(testing::readFile(saved) == bytes) << "written to a file";
  EXPECT_TRUE(writtenThroughDescriptor(*attachment, walked.maildir.dir() / "held.pdf") == bytes)
      << "written through a descriptor";
}

INSTANTIATE_TEST_SUITE_P(Table, EncodedAttachment,
                         ::testing::Values(EncodingCase{"Base64", "base64", base64, false},
                                           EncodingCase{"QuotedPrintable", "quoted-printable",
                                                        quotedPrintable, false},
                                           EncodingCase{"Uuencode", "x-uuencode", uuencoded, false},
                                           EncodingCase{"EightBit", "8bit", asSent, true},
                                           EncodingCase{"None", "", asSent, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ReceivedAttachment, ADescriptorThatCannotBeWrittenIsAnError) {
  Walked walked({withAttachment("base64", base64(documentBytes(10000, false)))});
  auto attachment = walked.items[0]->attachments()->item(1);
  const auto path = walked.maildir.dir() / "read-only";
  testing::writeFile(path, "");
  std::error_code error;
  const base::UniqueFd fd = base::openFile(path, O_RDONLY, error);
  ASSERT_FALSE(error);
  EXPECT_THROW(attachment->writeToDescriptor(fd.get()), model::MessagingError);
}

// The attachments keep the message's bytes that they are decoded from, so
// whatever else held those bytes may let them go first.
TEST(ReceivedAttachment, AnAttachmentOutlivesEverythingItCameFrom) {
  const std::string bytes = documentBytes(300 * 1024, false);
  const std::string message = withAttachment("base64", base64(bytes));
  const auto savedBytes = [](model::Attachment& attachment, const std::filesystem::path& path) {
    attachment.writeToFile(path.string());
    return testing::readFile(path);
  };
  testing::TempDir dir;

  std::shared_ptr<model::Attachment> fromTheStore;
  {
    Walked walked({message});
    fromTheStore = walked.items[0]->attachments()->item(1);
    // Handled: marked read, so its content leaves the cache, and then
    // removed from the folder, while the attachment is still in hand.
    walked.items[0]->setUnread(false);
    walked.items[0]->save();
    for (const auto& file : std::filesystem::directory_iterator(walked.maildir.root() / "cur")) {
      std::filesystem::remove(file.path());
    }
  }
  EXPECT_TRUE(savedBytes(*fromTheStore, dir / "store.pdf") == bytes) << "from the store";

  std::string lent = message;
  const ParsedMessage parsed = parseMessage(std::string_view(lent));
  std::fill(lent.begin(), lent.end(), 'x');
  lent.clear();
  lent.shrink_to_fit();
  ASSERT_EQ(parsed.attachments.size(), 1u);
  ReceivedAttachment fromLentBytes(parsed.attachments[0]);
  EXPECT_TRUE(savedBytes(fromLentBytes, dir / "lent.pdf") == bytes) << "from lent bytes";

  // The mailer left out the empty line below the header: the parser reads a
  // copy with the line put back, which the attachment then keeps instead.
  std::string withoutEmptyLine = message;
  withoutEmptyLine.erase(withoutEmptyLine.find("\n\n"), 1);
  std::optional<ReceivedAttachment> fromACopy;
  {
    const ParsedMessage copied =
        parseMessage(std::make_shared<const std::string>(std::move(withoutEmptyLine)));
    ASSERT_EQ(copied.attachments.size(), 1u);
    fromACopy.emplace(copied.attachments[0]);
  }
  EXPECT_TRUE(savedBytes(*fromACopy, dir / "copy.pdf") == bytes) << "from a copy";
}

std::string named(const std::string& type, const std::string& name, const std::string& content) {
  return "Content-Type: " + type + "\nContent-Disposition: attachment; filename=\"" + name +
         "\"\nContent-Transfer-Encoding: base64\n\n" + base64(content);
}

// The parts of a message are walked as the parser reads them, in the order
// they stand: nested multiparts, a signed one and a digest give their parts
// in place; an enclosed message is one attachment with all of its parts
// still in it, none of them an attachment of its own.
TEST(BodyParts, ComeOutInTheOrderTheyWereWritten) {
  const std::string enclosed =
      "From: inner@example.com\nSubject: inner\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"inner\"\n\n"
      "--inner\nContent-Type: text/plain\n\nThe inner text.\n"
      "--inner\n" +
      named("application/pdf", "c.pdf", "%PDF-1.4 c") + "--inner--\n";
  const std::string message =
      "From: a@example.com\nSubject: tree\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
      "--outer\nContent-Type: text/plain\n\nThe text.\n"
      "--outer\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
      "--alt\nContent-Type: text/plain\n\nAnother text.\n"
      "--alt\nContent-Type: text/html\n\n<p>Another text.</p>\n--alt--\n"
      "--outer\n" +
      named("application/pdf", "a.pdf", "%PDF-1.4 a") +
      "--outer\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\"; "
      "boundary=\"signed\"\n\n"
      "--signed\nContent-Type: multipart/mixed; boundary=\"signedMixed\"\n\n"
      "--signedMixed\n" +
      named("image/png", "b.png", "\x89PNG\r\n\x1a\n") +
      "--signedMixed\nContent-Type: message/rfc822\n"
      "Content-Disposition: attachment; filename=\"inner.eml\"\n\n" +
      enclosed + "--signedMixed--\n--signed\n" +
      named("application/pgp-signature", "signature.asc", "signed") +
      "--signed--\n"
      "--outer\nContent-Type: multipart/digest; boundary=\"digest\"\n\n"
      "--digest\n\nFrom: first@example.com\nSubject: first\n\nFirst.\n"
      "--digest\n\nFrom: second@example.com\nSubject: second\n\nSecond.\n--digest--\n"
      "--outer\n" +
      named("application/octet-stream", "d.bin", "last") + "--outer--\n";
  Walked walked({message});
  model::MailItem& mail = *walked.items[0];
  EXPECT_EQ(mail.text(), "The text.");
  auto attachments = mail.attachments();
  std::vector<std::string> names;
  for (int i = 1; i <= attachments->count(); ++i) names.push_back(attachments->item(i)->name());
  EXPECT_EQ(names, (std::vector<std::string>{"a.pdf", "b.png", "inner.eml", "signature.asc", "", "",
                                             "d.bin"}));
  const auto bytesOf = [&](int position) {
    const auto path = walked.maildir.dir() / ("attachment-" + std::to_string(position));
    attachments->item(position)->writeToFile(path.string());
    return testing::readFile(path);
  };
  EXPECT_EQ(bytesOf(1), "%PDF-1.4 a");
  EXPECT_EQ(bytesOf(2), "\x89PNG\r\n\x1a\n");
  const std::string inner = bytesOf(3);
  for (const std::string_view expected :
       {"Subject: inner", "The inner text.", "filename=\"c.pdf\"", "JVBERi0xLjQgYw=="}) {
    EXPECT_NE(inner.find(expected), std::string::npos) << expected << " in\n" << inner;
  }
  EXPECT_NE(bytesOf(5).find("Subject: first"), std::string::npos);
  EXPECT_NE(bytesOf(6).find("Subject: second"), std::string::npos);
  EXPECT_EQ(bytesOf(7), "last");
}

// Thousands of small parts, each read and let go in turn, come out whole and
// in order.
TEST(BodyParts, ThousandsOfSmallPartsComeOutWholeAndInOrder) {
  constexpr int kParts = 5000;
  std::string message =
      "From: a@example.com\nSubject: many\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"p\"\n\n"
      "--p\nContent-Type: text/plain\n\nEvery page.\n";
  for (int i = 0; i < kParts; ++i) {
    message += "--p\n" + named("application/octet-stream", "page-" + std::to_string(i) + ".bin",
                               "page " + std::to_string(i));
  }
  message += "--p--\n";
  Walked walked({message});
  EXPECT_EQ(walked.items[0]->text(), "Every page.");
  auto attachments = walked.items[0]->attachments();
  ASSERT_EQ(attachments->count(), kParts);
  for (int i = 0; i < kParts; i += 499) {
    auto attachment = attachments->item(i + 1);
    EXPECT_EQ(attachment->name(), "page-" + std::to_string(i) + ".bin");
    const auto path = walked.maildir.dir() / "page";
    attachment->writeToFile(path.string());
    EXPECT_EQ(testing::readFile(path), "page " + std::to_string(i));
  }
}

}  // namespace
}  // namespace trevasse::mailstore
