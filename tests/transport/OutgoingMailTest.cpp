/*
 * Builds outgoing mail with buildMessage and checks the result the way a receiver would see it.
 * Tests here mostly start from testing::richCopy, change the fields they are about, build the
 * bytes and parse them again with MailReader; some also search the raw bytes, where a parser could
 * hide a leak. Others cover the envelope, derived once from the OutgoingMail and once from the
 * finished bytes, and the making of Message-IDs. Input that must not be sent is expected to end in
 * a model::MessagingError, whose permanent() tells a hopeless mail from one worth another try.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "MailFixtures.h"
#include "MailReader.h"
#include "mailstore/transport/OutgoingMail.h"
#include "model/MessagingError.h"

namespace trevasse::mailstore::transport {
namespace {

using testing::MailReader;
using testing::TempDir;

TEST(OutgoingMail, CarriesEveryPartOfTheCopy) {
  TempDir dir;
  OutgoingMail mail = testing::richCopy(dir);
  // richCopy brings two To recipients; a Cc and a Bcc are added here so that each recipient kind
  // is present in one mail.
  mail.recipients.push_back({"Carol", RecipientKind::Cc, "carol@example.net"});
  mail.recipients.push_back({"Hidden", RecipientKind::Bcc, "hidden@example.net"});
  const std::string bytes = buildMessage(mail);
  MailReader reader(bytes);
  ASSERT_TRUE(reader.parsed());

  using Address = MailReader::Address;
  EXPECT_EQ(reader.addresses(GMIME_ADDRESS_TYPE_FROM),
            (std::vector<Address>{{"Faxstation Büro", "fax@example.com"}}));
  EXPECT_EQ(reader.addresses(GMIME_ADDRESS_TYPE_TO),
            (std::vector<Address>{{"Ann Smith", "ann@example.com"},
                                  {"Bernd Müller", "bernd@example.org"}}));
  EXPECT_EQ(reader.addresses(GMIME_ADDRESS_TYPE_CC),
            (std::vector<Address>{{"Carol", "carol@example.net"}}));
  // Both checks are needed: the header count would miss the blind copy's address inside another
  // header, and the byte search would miss a Bcc header whose address was encoded.
  EXPECT_EQ(reader.headerCount("Bcc"), 0);
  EXPECT_EQ(bytes.find("hidden@example.net"), std::string::npos);

  EXPECT_EQ(reader.subject(), mail.subject);
  EXPECT_EQ(reader.bodyText(), mail.text);
  EXPECT_EQ(reader.messageId(), mail.messageId);
  EXPECT_EQ(reader.header("X-Loop"), "fax@example.com");
  EXPECT_EQ(reader.header("X-Message-Class"), "IPM.Note");
  EXPECT_EQ(reader.headerCount("Message-Context"), 0);
  EXPECT_EQ(reader.headerCount("Date"), 1);

  const auto attachments = reader.attachments();
  // An ASSERT, because the lines below index the vector and would read past its end if an
  // attachment were missing.
  ASSERT_EQ(attachments.size(), 2U);
  EXPECT_EQ(attachments[0]->fileName, "invoice.pdf");
  EXPECT_EQ(attachments[0]->contentType, "application/pdf");
  EXPECT_EQ(attachments[0]->content, testing::smallPdf());
  EXPECT_EQ(attachments[1]->fileName, "Übersicht März.tif");
  EXPECT_EQ(attachments[1]->contentType, "image/tiff");
  EXPECT_EQ(attachments[1]->content, testing::tiffWithEveryByte());

  // Only 7-bit transfer encodings: every byte is ASCII and no line is longer
  // than SMTP allows, so no relay has to convert anything.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  std::size_t longest = 0;
  // The last line may lack a line feed, so its end becomes bytes.size(), and the next start lies
  // past the end and stops the loop. For "ab\ncd" the pairs are 0 to 2 and 3 to 5, then start is
  // 6. A carriage return before the line feed counts towards the length, which makes the check at
  // most one character stricter than the 998 of SMTP.
  for (std::size_t start = 0, end; start < bytes.size(); start = end + 1) {
    end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 998U);
  // The byte check above covers the mail as a whole; this one names the part that declares
  // anything else, such as 8bit or binary.
  for (const auto& part : reader.parts()) {
    EXPECT_TRUE(part.transferEncoding == "base64" || part.transferEncoding == "quoted-printable" ||
                part.transferEncoding == "7bit")
        << part.transferEncoding;
  }
}

// The X-Loop values of the built mail, top to bottom, each without the
// blank that follows the colon.
std::vector<std::string> loopMarksOf(const MailReader& reader) {
  std::vector<std::string> marks;
  for (const auto& header : reader.headers()) {
    // Header names have no fixed letter case in mail, so the comparison ignores it.
    if (g_ascii_strcasecmp(header.name.c_str(), "X-Loop") != 0) continue;
    const std::size_t start = header.rawValue.find_first_not_of(" \t");
    const std::size_t end = header.rawValue.find_last_not_of(" \t\r\n");
    marks.push_back(start == std::string::npos ? ""
                                               : header.rawValue.substr(start, end - start + 1));
  }
  return marks;
}

// The order matters as much as the content: marks from earlier stations keep their sequence and
// the station's own mark is last. A mark set in loopMark replaces the From address and is not
// added to it, so two carried marks give three headers, not four.
TEST(OutgoingMail, CarriedLoopMarksComeFirstInTheirOrderThenTheStationsOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> carried;
    std::string own;  // empty: the From address
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing carried", {}, "", {"fax@example.com"}},
      {"one carried", {"station-a@example.org"}, "", {"station-a@example.org", "fax@example.com"}},
      {"two carried and a mark of its own",
       {"station-b@example.net", "station-a@example.org"},
       "front-desk@example.com",
       {"station-b@example.net", "station-a@example.org", "front-desk@example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Directory and mail are made anew for each case, so marks set by one case cannot show up in
    // the next.
    TempDir dir;
    OutgoingMail mail = testing::richCopy(dir);
    mail.carriedLoopMarks = c.carried;
    mail.loopMark = c.own;
    MailReader reader(buildMessage(mail));
    ASSERT_TRUE(reader.parsed());
    EXPECT_EQ(loopMarksOf(reader), c.expected);
  }
}

// Duplicates are judged by address alone: Ann is in the mail as a To recipient and again as a Cc
// under another name, so four recipients give three addresses. The first occurrence decides the
// position.
TEST(OutgoingMail, EnvelopeListsEveryRecipientOnceInOrder) {
  TempDir dir;
  OutgoingMail mail = testing::richCopy(dir);
  mail.recipients.push_back({"Hidden", RecipientKind::Bcc, "hidden@example.net"});
  mail.recipients.push_back({"Ann again", RecipientKind::Cc, "ann@example.com"});
  EXPECT_EQ(
      envelopeRecipients(mail),
      (std::vector<std::string>{"ann@example.com", "bernd@example.org", "hidden@example.net"}));

  // Read back from the built bytes, the envelope has what the headers show:
  // a blind copy's address is nowhere in them.
  const Envelope envelope = envelopeOf(buildMessage(mail));
  EXPECT_EQ(envelope.from, "fax@example.com");
  EXPECT_EQ(envelope.recipients,
            (std::vector<std::string>{"ann@example.com", "bernd@example.org"}));
}

// A group in To is flattened to its members, and its name "Team" yields no address. Cc addresses
// follow those of To. The text has bare line feeds, so envelopeOf must not depend on CR LF.
TEST(OutgoingMail, EnvelopeOfReadsGroupsAndCc) {
  const Envelope envelope = envelopeOf(
      "From: Station <fax@example.com>\nTo: Team: ann@example.com, bob@example.com;\n"
      "Cc: carol@example.net\nSubject: x\n\nbody\n");
  EXPECT_EQ(envelope.from, "fax@example.com");
  EXPECT_EQ(envelope.recipients,
            (std::vector<std::string>{"ann@example.com", "bob@example.com", "carol@example.net"}));
}

// Whatever a sender put into a text that becomes a header, it stays inside
// that one header: nothing after a line break can start a header of its own.
struct InjectionCase {
  // Ends up in the test's name by way of caseName, so it must be different for each case.
  const char* field;
  // Plain function pointers, so the lambdas given for set and get must not capture anything.
  void (*set)(OutgoingMail&, const std::string&);
  std::string (*get)(const MailReader&);  // the text as the receiver decodes it
  // A file name cannot hold control characters; they arrive as U+FFFD.
  bool controlsReplaced = false;
};

// googletest allows letters, digits and underscores in a parameter name, so "from name" has to
// become "from_name".
std::string caseName(const ::testing::TestParamInfo<InjectionCase>& param) {
  std::string name = param.param.field;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

class HeaderInjection : public ::testing::TestWithParam<InjectionCase> {};

TEST_P(HeaderInjection, LineBreaksStayInsideTheirHeader) {
  // Holds both a CR LF and a bare LF, since either one could be taken for the end of a header. The
  // first would add a recipient, the second would change the type of the content.
  const std::string hostile = "Hi\r\nBcc: evil@x\nContent-Type: text/html";
  TempDir dir;
  OutgoingMail mail = testing::richCopy(dir);
  GetParam().set(mail, hostile);
  const std::string bytes = buildMessage(mail);
  MailReader reader(bytes);
  ASSERT_TRUE(reader.parsed());

  // The raw lines and the parsed headers are checked separately: a forged line could sit where the
  // parser does not count it as a header of the mail. The count of two attachments further down
  // shows that the structure of the mail held as well.
  EXPECT_EQ(testing::linesStartingWith(bytes, "Bcc:"), 0) << bytes;
  EXPECT_EQ(testing::linesStartingWith(bytes, "Content-Type: text/html"), 0) << bytes;
  EXPECT_EQ(reader.headerCount("Bcc"), 0);
  EXPECT_EQ(reader.headerCount("Subject"), 1);
  EXPECT_EQ(reader.headerCount("From"), 1);
  EXPECT_EQ(reader.headerCount("X-Message-Class"), 1);
  EXPECT_EQ(reader.attachments().size(), 2U);
  // And the text itself survives, so the receiver sees what was sent.
  const std::string expected = GetParam().controlsReplaced
                                   ? "Hi\uFFFD\uFFFDBcc: evil@x\uFFFDContent-Type: text/html"
                                   : hostile;
  EXPECT_EQ(GetParam().get(reader), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderInjection,
    ::testing::Values(
        InjectionCase{"subject", [](OutgoingMail& m, const std::string& v) { m.subject = v; },
                      [](const MailReader& r) { return r.subject(); }},
        InjectionCase{
            "from name", [](OutgoingMail& m, const std::string& v) { m.from.name = v; },
            [](const MailReader& r) { return r.addresses(GMIME_ADDRESS_TYPE_FROM).at(0).name; }},
        InjectionCase{"class", [](OutgoingMail& m, const std::string& v) { m.messageClass = v; },
                      [](const MailReader& r) { return r.header("X-Message-Class"); }},
        InjectionCase{"attachment name",
                      [](OutgoingMail& m, const std::string& v) { m.attachments[0].fileName = v; },
                      [](const MailReader& r) { return r.attachments().at(0)->fileName; }, true},
        InjectionCase{"loop mark", [](OutgoingMail& m, const std::string& v) { m.loopMark = v; },
                      [](const MailReader& r) { return r.header("X-Loop"); }}),
    caseName);

// The word "fax" counts in any letter case and also at the start of a longer word, as in FaxView,
// while Facsimile does not contain it. An empty class leaves out X-Message-Class altogether
// instead of writing an empty header.
TEST(OutgoingMail, AFaxClassAlsoMarksTheMessageContext) {
  struct Case {
    std::string messageClass;
    bool classHeader;
    bool faxContext;
  };
  for (const Case& c :
       {Case{"IPM.Note", true, false}, Case{"IPM.Note.Fax", true, true},
        Case{"IPM.Document.FaxView.Document", true, true}, Case{"ipm.FAX", true, true},
        Case{"IPM.Note.Facsimile", true, false}, Case{"", false, false}}) {
    TempDir dir;
    OutgoingMail mail = testing::richCopy(dir);
    mail.messageClass = c.messageClass;
    MailReader reader(buildMessage(mail));
    EXPECT_EQ(reader.headerCount("X-Message-Class"), c.classHeader ? 1 : 0) << c.messageClass;
    if (c.classHeader) {
      EXPECT_EQ(reader.header("X-Message-Class"), c.messageClass);
    }
    EXPECT_EQ(reader.header("Message-Context"), c.faxContext ? "fax-message" : "")
        << c.messageClass;
  }
}

TEST(OutgoingMail, RefusesRecipientsThatCouldForgeTheEnvelope) {
  struct Case {
    const char* what;
    void (*change)(OutgoingMail&);
  };
  // A line break in a recipient's name is refused here, although the same in the From name is
  // encoded and kept, as HeaderInjection shows. An address that begins with "-" could be read as
  // an option by a program that gets it as an argument. The last two cases hold the Message-ID to
  // the same standard: it must be present and on one line.
  const Case cases[] = {
      {"name with LF", [](OutgoingMail& m) { m.recipients[1].name = "Bob\nBcc: evil@x"; }},
      {"address with CR LF",
       [](OutgoingMail& m) { m.recipients[0].address = "ann@example.com\r\nRCPT TO:<evil@x>"; }},
      {"address beginning with -",
       [](OutgoingMail& m) { m.recipients[0].address = "-oQ/tmp/x@example.com"; }},
      {"empty address", [](OutgoingMail& m) { m.recipients[0].address.clear(); }},
      {"sender address with LF",
       [](OutgoingMail& m) { m.from.address = "fax@example.com\nBcc: evil@x"; }},
      {"no recipients", [](OutgoingMail& m) { m.recipients.clear(); }},
      {"no Message-ID", [](OutgoingMail& m) { m.messageId.clear(); }},
      {"Message-ID with a line break", [](OutgoingMail& m) { m.messageId = "a@b>\nBcc: <evil@x"; }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    OutgoingMail mail = testing::richCopy(dir);
    c.change(mail);
    try {
      buildMessage(mail);
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": built anyway";
    } catch (const model::MessagingError& error) {
      EXPECT_TRUE(error.permanent()) << c.what;
      // rfind with position 0 tries the very beginning only, which makes it a test for a prefix.
      EXPECT_EQ(std::string(error.what()).rfind("send: ", 0), 0U) << error.what();
      // The refused text may itself contain a line break; the reason has to stay on one line even
      // so.
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << error.what();
    }
  }
}

TEST(OutgoingMail, AnUnreadableAttachmentFileIsATransientFailure) {
  TempDir dir;
  OutgoingMail mail = testing::richCopy(dir);
  // The mail holds a path, and the file is read when the mail is built, so a file that is gone
  // shows up in buildMessage. Unlike a refused address it may be back at the next try, hence not
  // permanent.
  mail.attachments[1].file = dir / "gone.tif";
  try {
    buildMessage(mail);
    ADD_FAILURE() << "built without its attachment";
  } catch (const model::MessagingError& error) {
    EXPECT_FALSE(error.permanent());
    EXPECT_NE(std::string(error.what()).find("gone.tif"), std::string::npos) << error.what();
  }
}

// The domain is what follows the @ of the given address. Without one, or with characters that do
// not belong in a domain, such as a blank or ">", it falls back to localhost.
TEST(OutgoingMail, MessageIdIsMadeOnceAndKept) {
  const std::string id = makeMessageId("Fax=+4930123@gateway.example.com");
  EXPECT_TRUE(id.ends_with("@gateway.example.com")) << id;
  // Two calls differ even for the same address, so a retry has to reuse the stored messageId and
  // must not call makeMessageId again.
  EXPECT_NE(makeMessageId("fax@example.com"), makeMessageId("fax@example.com"));
  EXPECT_TRUE(makeMessageId("no-domain").ends_with("@localhost"));
  EXPECT_TRUE(makeMessageId("x@bad domain>").ends_with("@localhost"));

  // The same copy built again, as a retry does, keeps its identity.
  TempDir dir;
  OutgoingMail mail = testing::richCopy(dir);
  MailReader first(buildMessage(mail));
  MailReader second(buildMessage(mail));
  EXPECT_EQ(first.messageId(), mail.messageId);
  EXPECT_EQ(second.messageId(), mail.messageId);
}

TEST(OutgoingMail, MailWithoutAttachmentsIsOnePlainTextPart) {
  TempDir dir;
  OutgoingMail mail = testing::richCopy(dir);
  mail.attachments.clear();
  MailReader reader(buildMessage(mail));
  ASSERT_EQ(reader.parts().size(), 1U);
  EXPECT_EQ(reader.parts()[0].contentType, "text/plain");
  EXPECT_EQ(reader.bodyText(), mail.text);
}

// Two parts for two attachments leave no room for an empty text part. Empty text and a fax class
// are set together here, so the test settles nothing about empty text under another class.
TEST(OutgoingMail, AFaxCopyWithoutTextCarriesOnlyItsAttachments) {
  TempDir dir;
  OutgoingMail mail = testing::richCopy(dir);
  mail.text.clear();
  mail.messageClass = "IPM.Document.FaxView.Document";
  MailReader reader(buildMessage(mail));
  EXPECT_EQ(reader.parts().size(), 2U);
  EXPECT_EQ(reader.attachments().size(), 2U);
}

}  // namespace
}  // namespace trevasse::mailstore::transport
