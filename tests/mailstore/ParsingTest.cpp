#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "MaildirFixture.h"
#include "mailstore/MailParser.h"

namespace trevasse::mailstore {
namespace {

using testing::Walked;

// Encodes three bytes into four characters and breaks the line after 76 of them, as MIME asks. The
// result ends in a line break whatever the length, so a boundary can be appended directly and
// starts on a line of its own.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // An upper bound that spares reallocation on the 50 MB test. For 56 bytes it gives 72 + 0 + 8 =
  // 80, which is exactly the 76 characters, the break after them and the final break.
  out.reserve(bytes.size() / 3 * 4 + bytes.size() / 57 * 2 + 8);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Reads past the end as zero, so the last group can be built from one or two bytes. The cast
    // to an unsigned byte matters: a negative char such as 0xFF would widen to all ones and
    // overwrite its neighbours in the group.
    const auto at = [&](std::size_t k) {
      return k < bytes.size() ? static_cast<std::uint8_t>(bytes[k]) : 0u;
    };
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    // A group of one byte ends in "==", a group of two in "=". The test uses the byte's position
    // and not its value, since a real zero byte must be encoded as "A".
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
    // 76 is a multiple of 4, so the equality is met exactly, after 19 groups or 57 input bytes.
    if ((column += 4) == 76) {
      out += "\r\n";
      column = 0;
    }
  }
  return out + "\r\n";
}

// Holds NUL bytes, a CRLF and bytes above 0x7F, so that a save which stops at a NUL or translates
// line ends cannot pass for a faithful one.
constexpr char kTiffLiteral[] = "II*\0fake tiff\r\n\0\xff\x80 end";
// The length is given because construction from the bare pointer would stop at the first NUL,
// after "II*". The 1 taken off is the literal's own terminator.
const std::string kTiffBytes(kTiffLiteral, sizeof kTiffLiteral - 1);

// A fax as a gateway delivers it: encoded sender and subject, a fax address
// among the recipients, an attachment name in the RFC 2231 form.
std::string faxMessage() {
  // The tests compare against these exact values, and LinksInTheTextDoNotCountAsNesting searches
  // for the "Seite 1 von 2" line as it is spelled here, so a change to a line has to be followed
  // there.
  return "Return-Path: <gw@faxgate.example>\n"
         "Date: Tue, 14 Nov 2023 22:13:20 +0000\n"
         "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <juergen@example.com>\n"
         "To: \"Fax Office\" <FAX=+4930123456@faxgate.example>, ann@example.com\n"
         "Cc: Bob <bob@example.com>\n"
         "Bcc: carol@example.com\n"
         "Subject: =?ISO-8859-1?Q?Rechnung_f=FCr_M=E4rz?=\n"
         "Message-Context: fax-message\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\n"
         "\n"
         "--outer\n"
         "Content-Type: text/plain; charset=iso-8859-1\n"
         "Content-Transfer-Encoding: quoted-printable\n"
         "\n"
         "Seite 1 von 2 =FCbermittelt.\n"
         "--outer\n"
         "Content-Type: image/tiff\n"
         "Content-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename*=UTF-8''Fax%20%C3%BCbersicht.tif\n"
         "\n" +
         base64(kTiffBytes) + "--outer--\n";
}

// A mail written by a modern client: raw UTF-8 headers, no date, a group of
// recipients, alternative bodies inside a related part with an inline image,
// a forwarded message and a name continued over two parameters.
std::string richMail() {
  // The X-Loop value has mixed case and stray spaces on purpose: the loop mark checks in
  // ARichMailReadsFieldByField compare against it in other spellings.
  return "From: Zoë Ångström <zoe@example.org>\n"
         "To: Team: dave@example.com, Erin <erin@example.com>;\n"
         "Subject: Grüße aus Köln ✓\n"
         "X-Loop:  Fax@Example.com \n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"m1\"\n"
         "\n"
         "--m1\n"
         "Content-Type: multipart/related; boundary=\"r1\"\n"
         "\n"
         "--r1\n"
         "Content-Type: multipart/alternative; boundary=\"a1\"\n"
         "\n"
         "--a1\n"
         "Content-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: 8bit\n"
         "\n"
         "Hallo Welt, schöne Grüße.\n"
         "--a1\n"
         "Content-Type: text/html; charset=utf-8\n"
         "\n"
         "<p>Hallo <b>HTML</b></p>\n"
         "--a1--\n"
         "--r1\n"
         "Content-Type: image/png; name=\"=?UTF-8?Q?Logo_=C3=BC.png?=\"\n"
         "Content-ID: <logo@example.org>\n"
         "Content-Disposition: inline\n"
         "Content-Transfer-Encoding: base64\n"
         "\n"
         "iVBORw0KGgo=\n"
         "--r1--\n"
         "--m1\n"
         "Content-Type: message/rfc822\n"
         "Content-Disposition: attachment; filename=\"forwarded.eml\"\n"
         "\n"
         "From: x@example.com\n"
         "Subject: inner\n"
         "\n"
         "inner body\n"
         "--m1\n"
         "Content-Type: application/pdf\n"
         "Content-Disposition: attachment; filename*0*=UTF-8''Bericht%20; filename*1=\"2024.pdf\"\n"
         "\n"
         "%PDF-1.4 not really\n"
         "--m1--\n";
}

// Multipart bodies nested `depth` deep, each declared by `typeHeader` (which
// may fold the value onto a line of its own).
std::string nested(int depth, const std::string& typeHeader = "Content-Type: ",
                   const std::string& type = "multipart/mixed") {
  // The boundaries run from b0 to b<depth>, so the result has depth + 1 multipart levels:
  // nested(20) opens 21. The innermost holds the one text part, "leaf".
  std::string head = "Subject: deep\n" + typeHeader + type + "; boundary=\"b0\"\n\n";
  std::string tail;
  for (int i = 1; i <= depth; ++i) {
    head += "--b" + std::to_string(i - 1) + "\n" + typeHeader + type + "; boundary=\"b" +
            std::to_string(i) + "\"\n\n";
    // Closing lines are put in front of the earlier ones, so the innermost level closes first. For
    // depth 2 the tail is "--b1--" and then "--b0--", and the return statement closes b2 before
    // both.
    tail = "--b" + std::to_string(i - 1) + "--\n" + tail;
  }
  return head + "--b" + std::to_string(depth) + "\nContent-Type: text/plain\n\nleaf\n--b" +
         std::to_string(depth) + "--\n" + tail;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The From that overflowed the stack in the address parser: 50,000 groups,
// one inside the other ("a:a:a:…b@c.d"), in 100 KB.
const std::string kDeepGroups = repeated("a:", 50000) + "b@c.d";

const std::string kDeepGroupsRefusal = "address groups nested more than 64 levels";

// The time must hold a value, as an empty optional is dereferenced without a check. Where a
// missing date is possible, assert on the optional first, as the date test does.
long long unixSeconds(const std::optional<model::TimePoint>& time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
}

// Flattens the recipients into tuples of address type, name, address and kind, so that one
// comparison covers content and order. The kind is 1 for To, 2 for Cc and 3 for Bcc; the
// collection counts from 1, not 0.
std::vector<std::tuple<std::string, std::string, std::string, int>> recipientsOf(
    model::MailItem& item) {
  std::vector<std::tuple<std::string, std::string, std::string, int>> result;
  auto recipients = item.recipients();
  for (int i = 1; i <= recipients->count(); ++i) {
    auto recipient = recipients->item(i);
    auto entry = recipient->addressEntry();
    result.emplace_back(entry->type(), entry->name(), entry->address(), recipient->type());
  }
  return result;
}

TEST(Parsing, AFaxFromAGatewayReadsFieldByField) {
  Walked walked({faxMessage()});
  ASSERT_EQ(walked.items.size(), 1u);
  model::MailItem& fax = *walked.items[0];

  EXPECT_EQ(fax.type(), "IPM.Note.Fax");
  EXPECT_EQ(fax.subject(), "Rechnung für März");
  // The line break before a boundary belongs to the boundary, so the text of a multipart message
  // ends without one. Texts of single-part messages in the tests below keep theirs.
  EXPECT_EQ(fax.text(), "Seite 1 von 2 übermittelt.");
  EXPECT_EQ(fax.sender()->name(), "Jürgen Müller");
  EXPECT_EQ(fax.sender()->address(), "juergen@example.com");
  EXPECT_EQ(fax.sender()->type(), "SMTP");
  EXPECT_EQ(unixSeconds(fax.timeSent()), 1700000000);
  // The received time comes from the file name and not from the Date header; the two lie 500
  // seconds apart here, so mixing them up would show.
  EXPECT_EQ(unixSeconds(fax.timeReceived()), 1700000500);

  using R = std::tuple<std::string, std::string, std::string, int>;
  // The first address is of type FAX because of its "FAX=" start, though it is otherwise an
  // ordinary mailbox. Where a recipient has no display name, as ann and carol, the address stands
  // in for it.
  EXPECT_EQ(recipientsOf(fax), (std::vector<R>{
                                   {"FAX", "Fax Office", "FAX=+4930123456@faxgate.example", 1},
                                   {"SMTP", "ann@example.com", "ann@example.com", 1},
                                   {"SMTP", "Bob", "bob@example.com", 2},
                                   {"SMTP", "carol@example.com", "carol@example.com", 3},
                               }));
  // The recipient's own address carries the type and a colon in front, unlike the address entry's:
  // "FAX:" followed by "FAX=+4930123456@...".
  EXPECT_EQ(fax.recipients()->item(1)->address(), "FAX:FAX=+4930123456@faxgate.example");
  // Positions 0 and 5 lie just outside the four recipients and give an empty result instead of an
  // exception. Adding to a received message gives an empty result too.
  EXPECT_FALSE(fax.recipients()->item(0));
  EXPECT_FALSE(fax.recipients()->item(5));
  EXPECT_FALSE(fax.recipients()->add());

  auto attachments = fax.attachments();
  ASSERT_EQ(attachments->count(), 1);
  auto tiff = attachments->item(1);
  EXPECT_EQ(tiff->name(), "Fax übersicht.tif");
  EXPECT_EQ(tiff->type(), model::kFileDataAttachment);
  const auto saved = walked.maildir.dir() / "saved.tif";
  tiff->writeToFile(saved.string());
  EXPECT_EQ(testing::readFile(saved), kTiffBytes);
  EXPECT_FALSE(attachments->add());
}

TEST(Parsing, ARichMailReadsFieldByField) {
  Walked walked({richMail()});
  ASSERT_EQ(walked.items.size(), 1u);
  model::MailItem& mail = *walked.items[0];

  EXPECT_EQ(mail.type(), "IPM.Note");
  EXPECT_EQ(mail.subject(), "Grüße aus Köln ✓");
  EXPECT_EQ(mail.text(), "Hallo Welt, schöne Grüße.");
  EXPECT_EQ(mail.sender()->name(), "Zoë Ångström");
  // Without a Date header the sent time stays empty and is not filled in from the received time,
  // which is still known from the file name.
  EXPECT_FALSE(mail.timeSent());
  EXPECT_TRUE(mail.timeReceived());

  using R = std::tuple<std::string, std::string, std::string, int>;
  // The group's name, Team, is no recipient; its members are listed as if they stood in the To
  // header themselves.
  EXPECT_EQ(recipientsOf(mail), (std::vector<R>{{"SMTP", "dave@example.com", "dave@example.com", 1},
                                                {"SMTP", "Erin", "erin@example.com", 1}}));

  auto attachments = mail.attachments();
  // Parts from different nesting levels form one list in message order: the inline image from the
  // related part, then the forwarded mail and the PDF. The HTML alternative is not among them.
  ASSERT_EQ(attachments->count(), 3);
  EXPECT_EQ(attachments->item(1)->name(), "Logo ü.png");
  EXPECT_EQ(attachments->item(2)->name(), "forwarded.eml");
  // The name is joined from two parameters of which only the first is percent-encoded:
  // "Bericht%20" gives "Bericht " and "2024.pdf" is taken as it stands.
  EXPECT_EQ(attachments->item(3)->name(), "Bericht 2024.pdf");
  const auto png = walked.maildir.dir() / "logo.png";
  attachments->item(1)->writeToFile(png.string());
  EXPECT_EQ(testing::readFile(png), "\x89PNG\r\n\x1a\n");
  const auto eml = walked.maildir.dir() / "forwarded.eml";
  attachments->item(2)->writeToFile(eml.string());
  // A forwarded message is saved with its own headers, not just its body.
  EXPECT_NE(testing::readFile(eml).find("Subject: inner"), std::string::npos);

  // Letter case, surrounding spaces and angle brackets do not matter when marks are compared. An
  // empty address matches nothing, so an unset one does not make a mail look like a loop.
  EXPECT_TRUE(mail.carriesLoopMark("fax@example.com"));
  EXPECT_TRUE(mail.carriesLoopMark(" <FAX@example.com>"));
  EXPECT_FALSE(mail.carriesLoopMark("other@example.com"));
  EXPECT_FALSE(mail.carriesLoopMark(""));
  EXPECT_THROW(mail.send(), model::MessagingError);
}

// Long non-ASCII headers as the common desktop and web mailers split them:
// several base64 encoded-words, some ending in "=" padding, a character's
// bytes split across two words. Each must read whole, wherever it stands.
std::string splitWordsMail() {
  return "From: =?UTF-8?B?TcO8bGxlciA=?= =?UTF-8?B?JiBTw7ZobmUgR21iSA==?= <info@mueller.example>\n"
         "To: =?UTF-8?B?TcM=?=\n =?UTF-8?B?vGxsZXI=?= <m@example.com>\n"
         "Subject: =?UTF-8?B?QQ==?= =?UTF-8?B?Qg==?=\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\n"
         "\n"
         "--b\n"
         "Content-Type: text/plain; charset=utf-8\n"
         "\n"
         "Anbei.\n"
         "--b\n"
         "Content-Type: application/pdf\n"
         "Content-Disposition: attachment;\n"
         " filename=\"=?UTF-8?B?UmVjaG51bmcgTQ==?= =?UTF-8?B?w6Ryei5wZGY=?=\"\n"
         "\n"
         "%PDF-1.4 one\n"
         "--b\n"
         "Content-Type: application/pdf\n"
         "Content-Disposition: attachment; filename*0*=UTF-8''Rechnung%20M%C3; "
         "filename*1*=%A4rz.pdf\n"
         "\n"
         "%PDF-1.4 two\n"
         "--b\n"
         "Content-Type: application/pdf; name*0=\"=?UTF-8?B?UmVjaG51bmcgTQ==?=\";\n"
         " name*1=\"=?UTF-8?B?w6Ryei5wZGY=?=\"\n"
         "\n"
         "%PDF-1.4 three\n"
         "--b\n"
         "Content-Type: application/pdf; name=\"=?ISO-8859-1?Q?Rechnung_M?= "
         "=?ISO-8859-1?Q?=E4rz.pdf?=\"\n"
         "\n"
         "%PDF-1.4 four\n"
         "--b--\n";
}

TEST(Parsing, EncodedWordsSplitByTheCommonMailersReadWhole) {
  Walked walked({splitWordsMail()});
  ASSERT_EQ(walked.items.size(), 1u);
  model::MailItem& mail = *walked.items[0];

  // Two padded words with a space between them: the padding must not end the decoding early, and
  // white space between adjacent encoded words is dropped, hence "AB" and not "A B".
  EXPECT_EQ(mail.subject(), "AB");
  EXPECT_EQ(mail.sender()->name(), "Müller & Söhne GmbH");
  EXPECT_EQ(mail.sender()->address(), "info@mueller.example");
  ASSERT_EQ(mail.recipients()->count(), 1);
  EXPECT_EQ(mail.recipients()->item(1)->addressEntry()->name(), "Müller");
  EXPECT_EQ(mail.text(), "Anbei.");

  auto attachments = mail.attachments();
  ASSERT_EQ(attachments->count(), 4);
  // The four parts spell one name in four ways. In the second, "M%C3" ends one piece and "%A4rz"
  // starts the next, so the pieces have to be joined as bytes before the charset is applied;
  // decoding them singly would break the "ä". The last two parts have no Content-Disposition and
  // take their name from the Content-Type.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(attachments->item(i)->name(), "Rechnung März.pdf") << i;
}

TEST(Parsing, OneBadByteInARawUtf8NameIsOneReplacementCharacter) {
  // The Subject literal is split after \xC3 because a hex escape takes in all hex digits that
  // follow, and the "e" would become part of it.
  Walked walked(
      {"From: J\xC3\xBCrgen M\xFCller <j@example.com>\n"
       "To: Fran\xE7ois <f@example.com>\n"
       "Subject: Gr\xC3\xBC\xC3"
       "e aus K\xC3\xB6ln\n\nx\n"});
  model::MailItem& mail = *walked.items[0];
  // The valid "ü" in the same header marks it as UTF-8, so the stray \xFC becomes one replacement
  // character and the "l" after it survives. The charset is settled header by header: the To line
  // of this very message holds no UTF-8 character and is read as windows-1252.
  EXPECT_EQ(mail.sender()->name(), "Jürgen M\uFFFDller");
  EXPECT_EQ(mail.subject(), "Grü\uFFFDe aus Köln");
  EXPECT_EQ(mail.recipients()->item(1)->addressEntry()->name(), "François")
      << "8-bit text without a single UTF-8 character is windows-1252";
}

TEST(Parsing, ASenderWithAnEmptyAddressShowsItsName) {
  Walked walked({"From: MAILER DAEMON <>\nSubject: Undelivered Mail\n\nx\n",
                 "From: \"Mail Delivery System\" <>\nSubject: b\n\nx\n"});
  EXPECT_EQ(walked.items[0]->sender()->name(), "MAILER DAEMON");
  EXPECT_EQ(walked.items[0]->sender()->address(), "");
  EXPECT_EQ(walked.items[1]->sender()->name(), "Mail Delivery System");
}

// A From that holds no mailbox still says who sent the message: its name is
// the header as written (decoded, unfolded, trimmed, control characters
// escaped as the window escapes them), with no address. A From that holds
// one, or a Sender that does when the From does not, reads as before.
TEST(Parsing, ASenderThatHoldsNoMailboxIsShownAsWritten) {
  struct Case {
    std::string headers;
    std::string name;
    std::string address;
  };
  const Case cases[] = {
      {"From: Fax Gateway\n", "Fax Gateway", ""},
      {"From:  Fax Gateway <fax@> \n", "Fax Gateway <fax@>", ""},
      {"From: undisclosed-recipients:;\n", "undisclosed-recipients:;", ""},
      {"From: Fax\r\n Gateway\n", "Fax Gateway", ""},
      {"From: =?UTF-8?Q?Fax_B=C3=BCro?= <@>\n", "Fax Büro <@>", ""},
      {"From: Scanner\x07 <@>\n", "Scanner\\x07 <@>", ""},
      {"From: Ann <ann@example.com>\n", "Ann", "ann@example.com"},
      {"From: ann@example.com\n", "ann@example.com", "ann@example.com"},
      {"From: Fax Gateway\nSender: Bob <bob@example.com>\n", "Bob", "bob@example.com"},
      {"From: \n", "", ""},
      {"", "", ""},
  };
  std::vector<std::string> messages;
  for (const Case& c : cases) messages.push_back(c.headers + "Subject: s\n\nx\n");
  Walked walked(messages);
  ASSERT_EQ(walked.items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(walked.items[i]->sender()->name(), cases[i].name) << cases[i].headers;
    EXPECT_EQ(walked.items[i]->sender()->address(), cases[i].address) << cases[i].headers;
  }
}

// An explicit X-Message-Class wins over a fax marker in the same message, as the first case shows,
// and is passed on unchanged. The fax markers are matched without regard to letter case or outer
// spaces, and other contexts such as voice-message leave the plain IPM.Note.
TEST(Parsing, TheMessageClassComesFromTheHeaderOrTheFaxMarkers) {
  struct Case {
    std::string headers;
    std::string expected;
  };
  const Case cases[] = {
      {"X-Message-Class: IPM.Note.Custom\nMessage-Context: fax-message\n", "IPM.Note.Custom"},
      {"Message-Context:  Fax-Message \n", "IPM.Note.Fax"},
      {"Content-Class: fax\n", "IPM.Note.Fax"},
      {"Content-Type: multipart/fax-message; boundary=x\n\n--x\nContent-Type: "
       "text/plain\n\nfax\n--x--\n",
       "IPM.Note.Fax"},
      {"Message-Context: voice-message\n", "IPM.Note"},
      {"", "IPM.Note"},
  };
  std::vector<std::string> messages;
  for (const Case& c : cases) {
    // Most cases are header lines and get the blank line and a body here. The multipart case
    // already contains an empty line and brings its own body, so nothing may be added to it.
    messages.push_back("From: a@example.com\nSubject: s\n" + c.headers +
                       (c.headers.find("\n\n") == std::string::npos ? "\nbody\n" : ""));
  }
  Walked walked(messages);
  ASSERT_EQ(walked.items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(walked.items[i]->type(), cases[i].expected) << cases[i].headers;
  }
}

// A file that is no mail at all is not printed as a page of empty fields and
// marked read: reading it fails for good, and the walk goes on. Text without
// a header is a mail's body all the same.
TEST(Parsing, AFileWithNeitherHeaderNorTextIsNoMailAndIsRefusedForGood) {
  // The first entry needs its length, 14, because it begins with a NUL and would otherwise be an
  // empty string, the same as the second entry.
  const std::vector<std::string> noMail = {
      std::string("\0\x01\xff\xfe garbage\0\0", 14),
      "",
      " \r\n\n\t",
  };
  std::vector<std::string> messages = noMail;
  messages.push_back("Just a line of text\nand another, without any header.\n");
  messages.push_back("From: a@example.com\nSubject: fine\n\nbody\n");
  Walked walked(messages);
  ASSERT_EQ(walked.items.size(), messages.size());
  for (std::size_t i = 0; i < noMail.size(); ++i) {
    const std::string identity = walked.items[i]->identity();
    try {
      (void)walked.items[i]->subject();
      // Reached when no exception was thrown; without it a message that is read as an empty mail
      // would pass unnoticed.
      ADD_FAILURE() << i << ": no error";
    } catch (const model::MessagingError& error) {
      EXPECT_TRUE(error.permanent()) << i;
      EXPECT_EQ(std::string(error.what()),
                "mailstore: " + identity + ": not a mail message: no header and no text");
    }
  }
  // The headerless text was appended right after the noMail entries, so their count is its index.
  // Its first line has to stay in the text and must not be swallowed as a malformed header.
  model::MailItem& headerless = *walked.items[noMail.size()];
  EXPECT_EQ(headerless.text(), "Just a line of text\nand another, without any header.\n");
  EXPECT_EQ(headerless.subject(), "");
  EXPECT_EQ(headerless.sender()->name(), "");
  EXPECT_EQ(walked.items.back()->subject(), "fine");
}

// Where the header ends and the text begins, as the common mail readers
// read it: a first line of nothing but blanks before a header line is passed
// over, and the header ends at the empty line or at the first line that is
// neither a header field nor its continuation, which is then the first line
// of the text. A message that starts with an empty line has no header, nor
// has one whose first line of blanks is followed by no header line: either
// is text from its first byte.
TEST(Parsing, TheHeaderBlockIsReadWhereTheCommonReadersFindIt) {
  struct Case {
    const char* what;
    std::string message;
    std::string from;
    std::string subject;
    std::string text;
  };
  const Case cases[] = {
      {"a normal header", "From: Ann <ann@example.com>\nSubject: s\n\nbody\n", "Ann", "s",
       "body\n"},
      {"a first line of spaces", " \nFrom: Ann <ann@example.com>\nSubject: s\n\nbody\n", "Ann", "s",
       "body\n"},
      {"a first line of blanks ending in CR LF",
       "\t \t\r\nFrom: Ann <ann@example.com>\r\nSubject: s\r\n\r\nbody\r\n", "Ann", "s",
       "body\r\n"},
      {"a first line of blanks before a folded header",
       "  \nSubject: a\n long one\nFrom: ann@example.com\n\nbody\n", "ann@example.com",
       "a long one", "body\n"},
      {"an empty first line", "\nFrom: Ann <ann@example.com>\n\nbody\n", "", "",
       "From: Ann <ann@example.com>\n\nbody\n"},
      {"a first line of blanks before text", " \nDear Ann,\nthe figures.\n", "", "",
       " \nDear Ann,\nthe figures.\n"},
      {"two lines of blanks before a header", " \n \nFrom: Ann <ann@example.com>\n\nbody\n", "", "",
       " \n \nFrom: Ann <ann@example.com>\n\nbody\n"},
      {"a text line right after the header",
       "From: Ann <ann@example.com>\nSubject: s\nDear Bob,\nthe figures.\n", "Ann", "s",
       "Dear Bob,\nthe figures.\n"},
      {"a text line right after a folded header, CR LF",
       "From: Ann <ann@example.com>\r\nSubject: a\r\n long one\r\nDear Bob,\r\n\r\nAnn\r\n", "Ann",
       "a long one", "Dear Bob,\r\n\r\nAnn\r\n"},
      {"a line like a header after the first text line",
       "From: Ann <ann@example.com>\nSubject: s\nHello\nTo: everyone\n", "Ann", "s",
       "Hello\nTo: everyone\n"},
      {"the first boundary right after the header",
       "From: Ann <ann@example.com>\nSubject: s\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=b\n--b\nContent-Type: text/plain\n\nhi\n--b--\n",
       "Ann", "s", "hi"},
      {"a header and no text", "From: Ann <ann@example.com>\nSubject: s\n", "Ann", "s", ""},
  };
  for (const Case& c : cases) {
    const ParsedMessage parsed = parseMessage(c.message);
    EXPECT_EQ(parsed.refusal, "") << c.what;
    EXPECT_EQ(parsed.sender.name, c.from) << c.what;
    EXPECT_EQ(parsed.subject, c.subject) << c.what;
    EXPECT_EQ(parsed.text, c.text) << c.what;
  }

  // The header's size is the header's alone: the text after it counts
  // nothing, also where no empty line sets it apart.
  const std::string text = repeated("A line of the text\n", 20000);
  const ParsedMessage large = parseMessage("From: Ann <ann@example.com>\nSubject: large\n" + text);
  EXPECT_EQ(large.refusal, "");
  EXPECT_EQ(large.subject, "large");
  EXPECT_TRUE(large.text == text) << large.text.size() << " bytes of text";
}

// The text faults that mailers' test suites show: an inline text part with a
// file name, Content-Types that are no type at all (RFC 2045 makes them
// text/plain), a bad byte in UTF-8 text, a charset nobody knows.
TEST(Parsing, InlineAndBrokenlyTypedTextPartsAreTheText) {
  struct Case {
    const char* what;
    std::string message;
    std::string text;
    int attachments;
  };
  const std::string head = "From: a@example.com\nSubject: s\nMIME-Version: 1.0\n";
  // In the first case two inline text parts both carry a file name: the first becomes the text and
  // the second an attachment, hence the count of 1. In the charset cases the byte E4 reads as "ä"
  // whether the charset is Latin-1 or an unknown name, so an unknown charset costs no characters.
  const Case cases[] = {
      {"an inline text part with a file name",
       head + "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
              "Content-Type: text/plain; charset=utf-8; name=\"message.txt\"\n"
              "Content-Disposition: inline; filename=\"message.txt\"\n\nThe text.\n"
              "--b\nContent-Type: text/plain; name=\"notes.txt\"\n"
              "Content-Disposition: inline; filename=\"notes.txt\"\n\nNotes.\n--b--\n",
       "The text.", 1},
      {"Content-Type: text", head + "Content-Type: text\n\nno subtype\n", "no subtype\n", 0},
      {"Content-Type: text/", head + "Content-Type: text/\n\nempty subtype\n", "empty subtype\n",
       0},
      {"Content-Type: a word", head + "Content-Type: garbage\n\nno type\n", "no type\n", 0},
      {"a part of no type",
       head + "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
              "Content-Type: ;charset=utf-8\n\nGr\xC3\xBC\xC3\x9F"
              "e\n--b--\n",
       "Grüße", 0},
      {"a bad byte in UTF-8",
       head + "Content-Type: text/plain; charset=utf-8\n\nbad \xFF byte \xC3\xBC\n",
       "bad \uFFFD byte ü\n", 0},
      {"an unknown charset", head + "Content-Type: text/plain; charset=x-unknown\n\nh\xE4llo\n",
       "hällo\n", 0},
      {"a charset nobody has", head + "Content-Type: text/plain; charset=foo-bar\n\nh\xE4llo\n",
       "hällo\n", 0},
      {"Latin-1 by name", head + "Content-Type: text/plain; charset=iso-8859-1\n\nh\xE4llo\n",
       "hällo\n", 0},
  };
  std::vector<std::string> messages;
  for (const Case& c : cases) messages.push_back(c.message);
  Walked walked(messages);
  ASSERT_EQ(walked.items.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(walked.items[i]->text(), cases[i].text) << cases[i].what;
    EXPECT_EQ(walked.items[i]->attachments()->count(), cases[i].attachments) << cases[i].what;
  }
  EXPECT_EQ(walked.items[0]->attachments()->item(1)->name(), "notes.txt");
}

// Dates as the mail RFCs write them: comments between the parts, zone names
// in any letter case. A date in a year that the page and the window cannot
// show (platform::timeTextShows) is no time, and is kept as written instead.
TEST(Parsing, TheDateIsReadAsTheMailRfcsWriteIt) {
  struct Case {
    const char* date;
    long long seconds;
  };
  const Case cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 +0000", 1700000000},
      {"Tue, 14 Nov 2023 16:13:20 cst", 1700000000},
      {"Tue, 14 Nov 2023 09(comment):   55  :  06 -0600", 1699977306},
      {"14 Nov 23 22:13 GMT", 1699999980},
  };
  std::vector<std::string> messages;
  for (const Case& c : cases)
    messages.push_back("From: a@example.com\nDate: " + std::string(c.date) + "\n\nx\n");
  Walked walked(messages);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(walked.items[i]->timeSent()) << cases[i].date;
    EXPECT_EQ(unixSeconds(walked.items[i]->timeSent()), cases[i].seconds) << cases[i].date;
    EXPECT_EQ(parseMessage("Date: " + std::string(cases[i].date) + "\n\nx\n").timeSentAsWritten, "")
        << cases[i].date;
  }

  struct Unshown {
    const char* date;
    const char* asWritten;
  };
  const Unshown unshown[] = {
      {" Tue, 14 Nov 3609 10:00:00 +0000 ", "Tue, 14 Nov 3609 10:00:00 +0000"},
      {"Tue, 14 Nov 1492 10:00:00 +0000", "Tue, 14 Nov 1492 10:00:00 +0000"},
      {"Tue, 14 Nov 2150\r\n 10:00:00 +0000", "Tue, 14 Nov 2150 10:00:00 +0000"},
      {"Sat, 1 Jan 2050 12:00:00 +0000 (=?UTF-8?Q?Neujahr_=E2=9C=93?=)",
       "Sat, 1 Jan 2050 12:00:00 +0000 (Neujahr ✓)"},
  };
  for (const Unshown& u : unshown) {
    const ParsedMessage parsed =
        parseMessage("From: a@example.com\nDate:" + std::string(u.date) + "\n\nx\n");
    EXPECT_FALSE(parsed.timeSent) << u.date;
    EXPECT_EQ(parsed.timeSentAsWritten, u.asWritten) << u.date;
  }
  EXPECT_EQ(parseMessage("From: a@example.com\n\nx\n").timeSentAsWritten, "") << "no Date";
}

// A message over a limit is not taken for an empty mail: reading it fails
// for good, naming the message and the limit, and the walk goes on.
TEST(Parsing, AMessageOverALimitIsRefusedForGoodAndTheWalkGoesOn) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Subject: big\nX-Filler: " + std::string(kMaxHeaderBytes + 10, 'a') + "\n\nbody\n",
       "a header larger than"},
      {nested(static_cast<int>(kMaxContainers) + 50), "nested more than 100 levels"},
      {nested(static_cast<int>(kMaxContainers) + 50, "content-TYPE :\r\n\t"),
       "nested more than 100 levels"},
      // the parser takes these for multipart bodies too
      {nested(static_cast<int>(kMaxContainers) + 50, "Content-Type: ", "multipart /mixed"),
       "nested more than 100 levels"},
      {nested(static_cast<int>(kMaxContainers) + 50, "Content-Type: ", "multipart(x)/mixed"),
       "nested more than 100 levels"},
      {nested(static_cast<int>(kMaxContainers) + 50,
              "Content-Type: ", "(a) Multipart\r\n (b) / mixed"),
       "nested more than 100 levels"},
      {"From: " + kDeepGroups + "\nSubject: deep\n\nbody\n", kDeepGroupsRefusal},
      // an enclosed message's headers are parsed as well
      {"From: a@example.com\nSubject: fwd\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
       "From: " +
           kDeepGroups + "\nSubject: inner\n\ninner body\n--b--\n",
       kDeepGroupsRefusal},
  };
  std::vector<std::string> messages;
  for (const auto& [message, why] : refused) messages.push_back(message);
  messages.push_back("From: a@example.com\nSubject: fine\n\nbody\n");
  Walked walked(messages);
  ASSERT_EQ(walked.items.size(), messages.size());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::string identity = walked.items[i]->identity();
    try {
      (void)walked.items[i]->recipients();
      ADD_FAILURE() << i << ": no error";
    } catch (const model::MessagingError& error) {
      EXPECT_TRUE(error.permanent()) << i;
      EXPECT_EQ(
          std::string(error.what()).rfind("mailstore: " + identity + ": " + refused[i].second, 0),
          0U)
          << error.what();
    }
    EXPECT_THROW((void)walked.items[i]->type(), model::MessagingError) << i;
  }
  EXPECT_EQ(walked.items.back()->subject(), "fine");
}

// Address groups nested deeper than the limit, however they are written:
// each is refused on its raw bytes, before the parser reads it. Most of them
// overflowed the parser's stack; the rest show where the line stands.
TEST(Parsing, AddressGroupsNestedTooDeepAreRefusedHoweverTheyAreWritten) {
  struct Case {
    std::string what;
    std::string header;
  };
  std::vector<Case> cases = {
      {"one level over the limit", "From: " + repeated("g:", 65) + "b@c.d" + repeated(";", 65)},
      {"folded, in lower case, a blank before the colon",
       "to :" + repeated("\r\n\tg:", 65) + " b@c.d"},
      {"semicolons ahead of the groups close nothing",
       "From: " + repeated(";", 100) + repeated("g:", 65) + "b@c.d"},
      // The parser's loose reading ends an angle address where its domain
      // ends and reads on from there.
      {"groups after the domain inside an angle address", "From: <x@y " + kDeepGroups + ">"},
      {"groups after the colon of a domain inside an angle address",
       "From: <x@y:" + kDeepGroups + ">"},
      // After what it cannot read the parser skips to the next comma,
      // whatever stands between.
      {"a comma inside a quoted string", "From: @ \"a," + kDeepGroups + "\""},
      {"a comma inside a comment", "From: @ (a," + kDeepGroups + ")"},
      {"a comma inside a domain literal", "From: @ [a," + kDeepGroups + "]"},
      {"a comma inside a route", "From: @ <@a," + kDeepGroups + ">"},
      {"a semicolon and a comma inside a comment left open", "From: g: (;," + kDeepGroups},
      // A quotation mark without an end stands for itself.
      {"a quotation mark left open", "From: \"" + kDeepGroups},
      // Joining adjacent encoded-words (HeaderText.h) takes out the
      // quotation mark that hid the groups from the first reading.
      {"a quotation mark that joining encoded-words takes out",
       "From: =?UTF-8?Q?\"?= =?UTF-8?Q?x?= " + kDeepGroups + "\""},
  };
  for (const char* name : {"Sender", "Reply-To", "Cc", "Bcc", "Resent-From", "Resent-Cc"}) {
    cases.push_back({name, std::string(name) + ": " + kDeepGroups});
  }
  for (const Case& c : cases) {
    const ParsedMessage parsed = parseMessage(c.header + "\nSubject: deep\n\nbody\n");
    EXPECT_EQ(parsed.refusal, kDeepGroupsRefusal) << c.what;
    EXPECT_EQ(parsed.subject, "") << c.what;
  }
}

// Up to the limit the groups are parsed and the mailbox inside them found,
// also when colons stand where they open no group.
TEST(Parsing, AddressGroupsUpToTheLimitAreParsed) {
  struct Case {
    const char* what;
    std::string inside;
    std::string address;
  };
  const Case cases[] = {
      {"nothing else", "b@c.d", "b@c.d"},
      {"colons in a quoted name, one quotation mark escaped", "\"x:\\\":y:\" <b@c.d>", "b@c.d"},
      {"colons in nested comments, one parenthesis escaped", "(a:(b:)c:\\):) b@c.d", "b@c.d"},
      {"the colon of a route", "<@a,@b:x@y>", "x@y"},
      {"colons in a domain literal", "x@[IPv6:::1]", "x@[IPv6:::1]"},
  };
  for (const Case& c : cases) {
    const ParsedMessage parsed =
        parseMessage("From: " + repeated("g:", 64) + c.inside + repeated(";", 64) +
                     "\nSubject: " + c.what + "\n\nbody\n");
    EXPECT_EQ(parsed.refusal, "") << c.what;
    EXPECT_EQ(parsed.subject, c.what);
    EXPECT_EQ(parsed.sender.address, c.address) << c.what;
  }
}

// A ';' ends its group, so groups one after the other add nothing up; the
// mailboxes in and around them keep their order. Colons in a header that is
// no address list open no group at all.
TEST(Parsing, GroupsOneAfterTheOtherAndOtherHeadersAreNoNesting) {
  const std::string subject = repeated("Re: Fwd: ", 100) + "order";
  const ParsedMessage parsed =
      parseMessage("From: a@example.com\nTo: a@x.y, g: b@x.y, h: c@x.y; d@x.y;" +
                   repeated(" t: m@x.y;", 70) + " z@x.y\nSubject: " + subject +
                   "\nTofu: " + kDeepGroups + "\nX-Original-To: " + kDeepGroups + "\n\nbody\n");
  ASSERT_EQ(parsed.refusal, "");
  EXPECT_EQ(parsed.subject, subject);
  std::vector<std::string> addresses;
  for (const ParsedRecipient& recipient : parsed.recipients) {
    addresses.push_back(recipient.who.address);
  }
  std::vector<std::string> expected = {"a@x.y", "b@x.y", "c@x.y", "d@x.y"};
  expected.insert(expected.end(), 70, "m@x.y");
  expected.push_back("z@x.y");
  EXPECT_EQ(addresses, expected);
}

// Words in the text are no parts: a newsletter fax full of links into a
// forum's "message/" pages is read like any other fax.
TEST(Parsing, LinksInTheTextDoNotCountAsNesting) {
  std::string links;
  // 120 links, more than the 100 levels named in the refusal, so counting the word "message/" in
  // the text would get this fax refused.
  for (int i = 1; i <= 120; ++i)
    links += "https://forum.example.com/message/" + std::to_string(i) + "\n";
  std::string newsletter = faxMessage();
  const std::string text = "Seite 1 von 2 =FCbermittelt.\n";
  // If the line is no longer found in faxMessage(), find returns npos and replace throws
  // std::out_of_range, so the test cannot pass without its links.
  newsletter.replace(newsletter.find(text), text.size(), text + links);

  Walked walked({newsletter});
  model::MailItem& fax = *walked.items[0];
  EXPECT_EQ(fax.type(), "IPM.Note.Fax");
  EXPECT_EQ(fax.subject(), "Rechnung für März");
  ASSERT_EQ(fax.recipients()->count(), 4);
  EXPECT_EQ(fax.recipients()->item(1)->address(), "FAX:FAX=+4930123456@faxgate.example");
  EXPECT_EQ(fax.attachments()->count(), 1);
}

TEST(Parsing, NestingWithinTheLimitIsParsed) {
  // 21 multipart levels each, the second with a comment and spaces inside the type: the spelling
  // refused above when too deep must be accepted at a modest depth.
  Walked walked({nested(20), nested(20, "Content-Type: ", "multipart (x) /mixed")});
  for (const auto& item : walked.items) {
    EXPECT_EQ(item->subject(), "deep");
    EXPECT_EQ(item->text(), "leaf");
  }
}

// The nesting count once searched the rest of the message for a "/" after
// every Content-Type header: 2.56 MB of them took ten seconds (the parse
// benchmark measures that body). Read in one pass, a type without a slash
// is no container, while every line that declares one still counts, in the
// body too.
TEST(Parsing, ManyContentTypeHeadersWithoutASlashAreCountedInOnePass) {
  const std::string head = "From: a@example.com\nSubject: types\n\n";
  const std::string body = repeated("Content-Type: text\n", 140000);
  const ParsedMessage parsed = parseMessage(head + body);
  EXPECT_EQ(parsed.refusal, "");
  EXPECT_EQ(parsed.subject, "types");
  EXPECT_EQ(parsed.text, body);

  const ParsedMessage declared =
      parseMessage(head + body + repeated("Content-Type: multipart/mixed\n", 101));
  EXPECT_EQ(declared.refusal, "nested more than 100 levels");
}

TEST(Parsing, AnHtmlOnlyMailReadsAsItsTextAndAPlainAlternativeIsPreferred) {
  // Covers what the conversion has to do: drop the style sheet, turn entities into characters, put
  // an empty line between paragraphs and a single line break for <br>.
  const std::string html =
      "<html><head><style>p { color: red }</style></head><body>"
      "<p>Gr&uuml;&szlig;e &mdash; bis bald</p><p>Zeile 1<br>Zeile 2</p></body></html>";
  Walked walked(
      {"From: a@example.com\nSubject: html\nMIME-Version: 1.0\n"
       "Content-Type: text/html; charset=utf-8\n\n" +
           html + "\n",
       "From: a@example.com\nSubject: both\nMIME-Version: 1.0\n"
       "Content-Type: multipart/alternative; boundary=a\n\n"
       "--a\nContent-Type: text/html\n\n" +
           html +
           "\n"
           "--a\nContent-Type: text/plain\n\nthe plain one\n--a--\n"});
  EXPECT_EQ(walked.items[0]->text(), "Grüße — bis bald\n\nZeile 1\nZeile 2");
  // The HTML part comes first in this message, so the plain text wins by its type and not by its
  // position. The HTML that was passed over is not offered as an attachment either.
  EXPECT_EQ(walked.items[1]->text(), "the plain one");
  EXPECT_EQ(walked.items[1]->attachments()->count(), 0);
}

TEST(Parsing, NestingWithinTheLimitIsParsedAtTheLimit) {
  Walked walked({nested(20)});
  EXPECT_EQ(walked.items[0]->subject(), "deep");
  EXPECT_EQ(walked.items[0]->text(), "leaf");
}

TEST(Parsing, AFiftyMegabyteAttachmentIsSavedByteIdentical) {
  std::string bytes(50u << 20, '\0');
  // A fixed seed makes the bytes the same on each run. The unsigned multiplication wraps by
  // definition, and the top byte is used because the low bits of such a generator repeat after
  // short periods.
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  Walked walked(
      {"From: gw@faxgate.example\nSubject: big fax\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: "
       "application/octet-stream\n"
       "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; "
       "filename=\"big.bin\"\n\n" +
       base64(bytes) + "--b--\n"});
  auto attachments = walked.items[0]->attachments();
  ASSERT_EQ(attachments->count(), 1);
  const auto saved = walked.maildir.dir() / "big.bin";
  attachments->item(1)->writeToFile(saved.string());
  EXPECT_EQ(std::filesystem::file_size(saved), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 50 MB strings; the size
  // check before it gives a readable number.
  EXPECT_TRUE(testing::readFile(saved) == bytes);
}

TEST(Parsing, SavingAnAttachmentReplacesAFileButFollowsNoLink) {
  Walked walked({faxMessage()});
  auto tiff = walked.items[0]->attachments()->item(1);
  const auto target = walked.maildir.dir() / "fax.tif";
  // Longer than the attachment on purpose: if the old file were overwritten without being cut, its
  // tail would remain and the comparison would fail.
  testing::writeFile(target, "an older and much longer file of the same name");
  tiff->writeToFile(target.string());
  EXPECT_EQ(testing::readFile(target), kTiffBytes);

  const auto elsewhere = walked.maildir.dir() / "elsewhere";
  testing::writeFile(elsewhere, "keep");
  std::filesystem::create_symlink(elsewhere, walked.maildir.dir() / "link.tif");
  // The exception alone is not enough, as the link's target could have been emptied or written
  // before it was thrown. The content of "elsewhere" is therefore checked as well.
  EXPECT_THROW(tiff->writeToFile((walked.maildir.dir() / "link.tif").string()),
               model::MessagingError);
  EXPECT_EQ(testing::readFile(elsewhere), "keep");
  // Missing parent folders are not created, and the failure arrives as the same MessagingError as
  // other mail errors, not as a filesystem exception.
  EXPECT_THROW(tiff->writeToFile((walked.maildir.dir() / "no/such/folder/x").string()),
               model::MessagingError);
}

}  // namespace
// A message is known by its bytes wherever it is kept, so that the station
// knows it again when its server numbers it anew: the same bytes give the
// same digest, a byte changed gives another.
TEST(Parsing, TheDigestIsTheSameForTheSameBytesOnly) {
  const std::string fax =
      "From: Fax gateway <fax@example.com>\r\nSubject: Fax\r\nMessage-ID: <1@example.com>\r\n"
      "\r\nPage one\r\n";
  std::string changed = fax;
  changed.back() = ' ';
  const std::string digest = parseMessage(fax).digest;
  EXPECT_EQ(digest.size(), 64U) << digest;
  EXPECT_EQ(parseMessage(fax).digest, digest);
  EXPECT_NE(parseMessage(changed).digest, digest);
}

}  // namespace trevasse::mailstore
