#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "MaildirFixture.h"
#include "mailstore/AddressBook.h"
#include "mailstore/Profiles.h"

namespace trevasse::mailstore {
namespace {

using testing::FakeAddressPicker;
using testing::MaildirFixture;

// A store of another kind that records what it was opened with.
class FakeStore final : public Store {
 public:
  std::vector<StoreEntry> list() override { return {{"INBOX;7;42", true, {}}}; }
  std::optional<std::string> fetch(const std::string&) override {
    return "Subject: over the wire\n\n";
  }
  bool storeSeen(const std::string&, bool) override { return true; }
};

struct RecordingOpener {
  std::shared_ptr<std::optional<StoreSettings>> seen =
      std::make_shared<std::optional<StoreSettings>>();
  StoreOpeners openers() const {
    auto record = seen;
    return {{"imaps", [record](const StoreSettings& settings) -> std::unique_ptr<Store> {
               *record = settings;
               return std::make_unique<FakeStore>();
             }}};
  }
};

void writeSecret(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  testing::writeFile(path, content);
  ::chmod(path.c_str(), mode);
}

TEST(Factory, OnlyTheSessionProgIdGivesAnObject) {
  FakeAddressPicker picker;
  MailstoreFactory factory("/nonexistent", picker);
  EXPECT_TRUE(factory.createObject("Mapi.Session"));
  EXPECT_TRUE(factory.createObject("MAPI.SESSION"));
  EXPECT_FALSE(factory.createObject("Mapi.Sessions"));
  EXPECT_FALSE(factory.createObject("Word.Application"));
  EXPECT_FALSE(factory.createObject(""));
}

TEST(Logon, TheDefaultProfileOpensTheInboxAndHomeIsExpanded) {
  MaildirFixture maildir;
  maildir.deliver("1700000001.M1P1.host", "Subject: one\n\n");
  maildir.writeProfiles(
      "; the profile a log-on without a name takes\n"
      "[Profiles]\n"
      "# comments of both kinds stand on lines of their own\n"
      "Default=Local\n"
      "\n"
      "[Local]\n"
      "Store=maildir:~/Maildir\n"
      "Transport=maildir:~/Delivered\n");
  FakeAddressPicker picker;
  MailstoreFactory factory(maildir.settings(), picker);
  auto session = factory.createObject("Mapi.Session");
  EXPECT_FALSE(session->inbox());  // not before the log-on
  session->logon();
  ASSERT_TRUE(session->inbox());
  EXPECT_TRUE(session->outbox());
  // The Outbox and Sent folders are made where the defaults put them.
  EXPECT_TRUE(std::filesystem::is_directory(maildir.dir() / ".local/share/trevasse/Outbox/new"));
  EXPECT_TRUE(std::filesystem::is_directory(maildir.dir() / ".local/share/trevasse/Sent/cur"));
  EXPECT_FALSE(session->inbox()->messages()->add());
  const auto items = testing::walk(*session);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->subject(), "one");
  EXPECT_EQ(session->stationAddress(), "");

  auto messages = session->inbox()->messages();
  session->logoff();
  EXPECT_FALSE(session->inbox());
  EXPECT_THROW(messages->first(), model::MessagingError);
}

TEST(Logon, ANamedProfileIsTakenWithoutRegardToLetterCase) {
  MaildirFixture maildir;
  FakeAddressPicker picker;
  MailstoreFactory factory(maildir.settings(), picker);
  auto session = factory.createObject("Mapi.Session");
  session->logon("local");
  EXPECT_EQ(session->stationAddress(), "fax@example.com");
}

TEST(Logon, RefusesWhatCannotBeOpened) {
  struct Case {
    std::string what;
    std::string profile;
    std::string mustNotShow;  // a credential that must not reach the error text
    // Only editing the profile can mend it (the station then ends), as
    // opposed to a folder that may yet appear (tried again).
    bool profileError = true;
  };
  const Case cases[] = {
      {"unknown profile",
       "[Profiles]\nDefault=Other\n[Other]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\n", ""},
      {"no Store", "[Office]\nTransport=maildir:/tmp\n", ""},
      {"no Transport", "[Office]\nStore=maildir:MAILDIR\n", ""},
      {"empty Store", "[Office]\nStore=\nTransport=maildir:/tmp\n", ""},
      {"password in the store address",
       "[Office]\nStore=imaps://fax:s3cret@127.0.0.1/INBOX\nTransport=smtp://fax@127.0.0.1:587\n",
       "s3cret"},
      {"password in the transport address",
       "[Office]\nStore=maildir:MAILDIR\nTransport=smtps://fax:s3cret@127.0.0.1:465\n", "s3cret"},
      {"unknown kind of store", "[Office]\nStore=pop3://fax@127.0.0.1\nTransport=maildir:/tmp\n",
       ""},
      {"unknown kind of transport", "[Office]\nStore=maildir:MAILDIR\nTransport=pop3://127.0.0.1\n",
       ""},
      {"SentDays no number of days",
       "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\nSentDays=thirty\n", ""},
      {"negative SentDays",
       "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\nSentDays=-1\n", ""},
      {"an Outbox that is no local folder",
       "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\nOutbox=imap://127.0.0.1/Outbox\n",
       ""},
      {"unknown Auth", "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\nAuth=kerberos\n",
       ""},
      {"RetryBase no number",
       "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\nRetryBase=soon\n", ""},
      {"RetryBase zero", "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\nRetryBase=0\n",
       ""},
      {"AlertTo with a name",
       "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\n"
       "AlertTo=IT <it@example.com>\n",
       ""},
      {"AlertTo of two addresses",
       "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\n"
       "AlertTo=it@example.com, boss@example.com\n",
       ""},
      {"AlertTo without a host",
       "[Office]\nStore=maildir:MAILDIR\nTransport=maildir:/tmp\n"
       "AlertTo=it@\n",
       ""},
      {"no such Maildir", "[Office]\nStore=maildir:/nonexistent/Maildir\nTransport=maildir:/tmp\n",
       "", false},
      {"Maildir without cur/", "[Office]\nStore=maildir:MAILDIR/new\nTransport=maildir:/tmp\n", "",
       false},
  };
  for (const Case& c : cases) {
    MaildirFixture maildir;
    std::string profile = c.profile;
    for (std::size_t at = profile.find("MAILDIR"); at != std::string::npos;
         at = profile.find("MAILDIR")) {
      profile.replace(at, 7, maildir.root().string());
    }
    maildir.writeProfiles(profile);
    FakeAddressPicker picker;
    MailstoreFactory factory(maildir.settings(), picker, RecordingOpener().openers());
    auto session = factory.createObject("Mapi.Session");
    try {
      session->logon("Office");
      ADD_FAILURE() << c.what << ": logged on";
    } catch (const model::MessagingError& error) {
      const std::string text = error.what();
      if (!c.mustNotShow.empty()) {
        EXPECT_EQ(text.find(c.mustNotShow), std::string::npos) << text;
      }
      EXPECT_EQ(dynamic_cast<const model::ProfileError*>(&error) != nullptr, c.profileError)
          << c.what << ": " << text;
    }
    EXPECT_FALSE(session->inbox()) << c.what;
  }
}

// A password written into an address, even one whose "/", "?" or "#" ends
// the host part early, is refused at log-on; the message names the profile
// and shows no part of the address.
TEST(Logon, APasswordInAnAddressIsRefusedAndNoPartOfItShown) {
  struct Case {
    std::string store;
    std::string transport;
    std::string message;
  };
  const Case cases[] = {
      {"imaps://fax:Zq9/Xw7@mail.example.com/INBOX", "maildir:/tmp",
       "logon: the imap address of profile Office is not valid: a password in the address is "
       "refused (use PasswordFile) (imaps://***:***/***@***/***)"},
      {"imap://fax:Zq9#Xw7@mail.example.com", "maildir:/tmp",
       "logon: the imap address of profile Office is not valid: a password in the address is "
       "refused (use PasswordFile) (imap://***:***#***@***)"},
      {"maildir:/tmp", "smtp://fax:Zq9?Xw7@mail.example.com:587",
       "logon: the smtp address of profile Office is not valid: a password in the address is "
       "refused (use PasswordFile) (smtp://***:***?***@***:***)"},
      {"maildir:/tmp", "smtps://fax:Zq9@Xw7@mail.example.com",
       "logon: the smtp address of profile Office is not valid: a password in the address is "
       "refused (use PasswordFile) (smtps://***:***@***@***)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store + " " + c.transport);
    MaildirFixture maildir;
    maildir.writeProfiles("[Office]\nStore=" + c.store + "\nTransport=" + c.transport + "\n");
    try {
      loadProfile(maildir.settings(), "Office");
      ADD_FAILURE() << "accepted";
    } catch (const model::MessagingError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // A "@" and a ":" in the folder name are no password.
  MaildirFixture maildir;
  maildir.writeProfiles(
      "[Office]\nStore=imap://fax@mail.example.com:143/Faxes:2024@home\nTransport=maildir:/t\n");
  EXPECT_NO_THROW(loadProfile(maildir.settings(), "Office"));
}

// A typo in profiles.ini is one finding with its line, and the log-on reads
// the profile exactly as it did before.
TEST(Profile, EachTypoIsAFindingWithItsLineAndWhatTheLogOnTakes) {
  using Part = std::function<std::string(const Profile&)>;
  struct Case {
    const char* name;
    std::string lines;                  // after [Office] with its Store and Transport
    std::vector<std::string> findings;  // after "…/profiles.ini:"
    Part part;                          // what the log-on takes
    std::string taken;                  // or "refused"
  };
  const Part passwordFile = [](const Profile& p) { return p.passwordFile; };
  const Part retryBase = [](const Profile& p) { return std::to_string(p.retryBase.count()); };
  const Case cases[] = {
      {"a profile as written",
       "PasswordFile=~/office.secret\nCAFile=/ca.pem\nSentDays=0\n"
       "RetryBase=120\nAlertTo=it@example.com\nAuth=OAuth2\n"
       "TransportAuth=password\n",
       {},
       passwordFile,
       "~/office.secret"},
      {"a key's letters swapped",
       "PassWordFiel=~/office.secret\n",
       {"5: PassWordFiel= is not a key of a profile (did you mean PasswordFile?); ignored"},
       passwordFile,
       ""},
      {"a key with one letter more",
       "CAfiles=/ca.pem\n",
       {"5: CAfiles= is not a key of a profile (did you mean CAFile?); ignored"},
       [](const Profile& p) { return p.caFile; },
       ""},
      {"a number in words",
       "RetryBase=ten\n",
       {"5: RetryBase=ten is not a number of seconds from 1 to 86400; the log-on refuses the "
        "profile"},
       retryBase,
       "refused"},
      {"a number left out",
       "RetryBase=\n",
       {"5: RetryBase= is not a number of seconds from 1 to 86400; taken as 60"},
       retryBase,
       "60"},
      {"days left out",
       "SentDays=\n",
       {"5: SentDays= is not a number of days (0 keeps every sent copy); taken as 30"},
       [](const Profile& p) { return std::to_string(p.sentDays); },
       "30"},
      {"no address",
       "AlertTo=it\n",
       {"5: AlertTo=it is not one mail address (user@host); the log-on refuses the profile"},
       [](const Profile& p) { return p.alertTo; },
       "refused"},
      {"a sign-in misspelt",
       "TransportAuth=oauth\n",
       {"5: TransportAuth=oauth is neither password nor oauth2; the log-on refuses the profile"},
       [](const Profile& p) { return oauthSettingsOf(p, true) ? "oauth2" : "password"; },
       "refused"},
      {"a key of [Profiles] misspelt",
       "[Profiles]\nDefualt=Office\n",
       {"6: Defualt= is not a key of [Profiles] (did you mean Default?); ignored"},
       [](const Profile& p) { return p.name; },
       "Office"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaildirFixture maildir;
    maildir.writeProfiles("; the office\n[Office]\nStore=maildir:/m\nTransport=maildir:/t\n" +
                          c.lines);
    const std::string prefix = (maildir.settings() / "profiles.ini").string() + ":";
    std::vector<std::string> findings;
    for (const platform::IniFinding& finding : checkProfilesFile(maildir.settings())) {
      ASSERT_TRUE(finding.text().starts_with(prefix)) << finding.text();
      findings.push_back(finding.text().substr(prefix.size()));
    }
    EXPECT_EQ(findings, c.findings);
    std::string taken;
    try {
      taken = c.part(loadProfile(maildir.settings(), "Office"));
    } catch (const model::ProfileError&) {
      taken = "refused";
    }
    EXPECT_EQ(taken, c.taken);
  }
}

// An address may carry a password (refused at log-on, and masked there): a
// line the engine cannot read is named, not shown, and so is a key no
// profile has.
TEST(Profile, AFindingNeverRepeatsWhatMayBeAPassword) {
  MaildirFixture maildir;
  maildir.writeProfiles(
      "[Office]\nStore=maildir:/m\nTransport=maildir:/t\nimaps://fax:Zq9Xw7@mail.example.com\n"
      "Stor=imaps://fax:Zq9Xw7@mail.example.com\n[Office\n");
  std::vector<std::string> texts;
  for (const platform::IniFinding& finding : checkProfilesFile(maildir.settings())) {
    texts.push_back(finding.text().substr(finding.text().find(".ini:") + 5));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "4: the line is neither a [section], a key=value, a comment nor blank; "
                       "ignored",
                       "5: Stor= is not a key of a profile (did you mean Store?); ignored",
                       "6: [Office is neither a [section], a key=value, a comment nor blank; "
                       "ignored, and the keys below it stay in the section above"}));
}

TEST(Profile, SentDaysKeepsCopiesThirtyDaysUnlessSet) {
  const std::pair<const char*, int> cases[] = {
      {"", 30}, {"SentDays=7\n", 7}, {"SentDays= 0 \n", 0}, {"sentdays=365\n", 365}};
  for (const auto& [line, days] : cases) {
    MaildirFixture maildir;
    maildir.writeProfiles(std::string("[Office]\nStore=maildir:/m\nTransport=maildir:/t\n") + line);
    EXPECT_EQ(loadProfile(maildir.settings(), "Office").sentDays, days) << line;
  }
}

TEST(Logon, ASecondStationOnTheSameMaildirIsRefusedAndToldWhichProcessHoldsIt) {
  MaildirFixture maildir;
  maildir.writeProfiles("[Office]\nStore=maildir:" + maildir.root().string() +
                        "\nTransport=maildir:/tmp\n");
  FakeAddressPicker picker;
  MailstoreFactory factory(maildir.settings(), picker);
  auto first = factory.createObject("Mapi.Session");
  first->logon("Office");

  auto second = factory.createObject("Mapi.Session");
  try {
    second->logon("Office");
    ADD_FAILURE() << "two stations took the same Maildir";
  } catch (const model::ProfileError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("another station (process " +
                                                   std::to_string(::getpid()) + ")"));
    EXPECT_THAT(error.what(), ::testing::HasSubstr("runs with this Maildir"));
  }

  // Once the first one has ended, the Maildir is free again.
  first->logoff();
  first.reset();
  auto third = factory.createObject("Mapi.Session");
  EXPECT_NO_THROW(third->logon("Office"));
}

TEST(Logon, TheRetryBaseIsKnownOnceTheProfileWasReadEvenWhenTheLogonFails) {
  MaildirFixture maildir;
  FakeAddressPicker picker;
  maildir.writeProfiles(
      "[Office]\nStore=maildir:/nonexistent/Maildir\nTransport=maildir:/tmp\nRetryBase= 5\n");
  auto session = MailstoreFactory(maildir.settings(), picker).createObject("Mapi.Session");
  EXPECT_EQ(session->logonRetryBase(), std::chrono::seconds(60));
  EXPECT_THROW(session->logon("Office"), model::MessagingError);
  EXPECT_EQ(session->logonRetryBase(), std::chrono::seconds(5));
}

TEST(Logon, AlertToIsTheAddressAsWrittenAndTheProfileNamesTheAlerts) {
  MaildirFixture maildir;
  FakeAddressPicker picker;
  maildir.writeProfiles("[Office]\nStore=maildir:" + maildir.root().string() +
                        "\nTransport=maildir:/tmp\nAlertTo=  it@example.com \n");
  auto session = MailstoreFactory(maildir.settings(), picker).createObject("Mapi.Session");
  EXPECT_EQ(session->alertAddress(), "") << "nothing before the log-on";
  session->logon("office");
  EXPECT_EQ(session->alertAddress(), "it@example.com");
  EXPECT_EQ(session->profileName(), "office");
}

TEST(Logon, WithoutAProfilesFileOrADefaultThereIsNothingToTake) {
  MaildirFixture maildir;
  FakeAddressPicker picker;
  maildir.writeProfiles("[Local]\nStore=maildir:/tmp\nTransport=maildir:/tmp\n");
  EXPECT_THROW(MailstoreFactory(maildir.settings(), picker).createObject("Mapi.Session")->logon(),
               model::MessagingError);
  EXPECT_THROW(MailstoreFactory(maildir.dir() / "empty", picker)
                   .createObject("Mapi.Session")
                   ->logon("Local"),
               model::MessagingError);
}

TEST(Logon, ThePasswordFileMustBeTheUsersOwnAndUnreadableToOthers) {
  struct Case {
    mode_t mode;
    bool otherOwner;
    bool accepted;
  };
  const Case cases[] = {
      {0600, false, true},  {0400, false, true},  {0640, false, false},
      {0604, false, false}, {0644, false, false}, {0600, true, false},
  };
  for (const Case& c : cases) {
    MaildirFixture maildir;
    writeSecret(maildir.dir() / ".config/trevasse/office.secret", "s3cret\n", c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown((maildir.dir() / ".config/trevasse/office.secret").c_str(),
                        ::geteuid() + 1000, ::getegid()),
                0);
    }
    maildir.writeProfiles(
        "[Office]\nStore=imaps://fax@127.0.0.1:993/INBOX\nTransport=smtps://fax@127.0.0.1:465\n"
        "PasswordFile=~/.config/trevasse/office.secret\nCAFile=~/ca.pem\nFrom=fax@example.com\n");
    RecordingOpener opener;
    FakeAddressPicker picker;
    MailstoreFactory factory(maildir.settings(), picker, opener.openers());
    auto session = factory.createObject("Mapi.Session");
    if (c.accepted) {
      session->logon("Office");
      ASSERT_TRUE(opener.seen->has_value());
      EXPECT_EQ((*opener.seen)->password(), "s3cret");
      // The store is handed no password, only the way to read it: a
      // password file mended later is taken at the next log-in.
      writeSecret(maildir.dir() / ".config/trevasse/office.secret", "n3w-s3cret\n", c.mode);
      EXPECT_EQ((*opener.seen)->password(), "n3w-s3cret");
      EXPECT_EQ((*opener.seen)->url, "imaps://fax@127.0.0.1:993/INBOX");
      EXPECT_EQ((*opener.seen)->caFile, maildir.dir() / "ca.pem");
      // The other kind of store plugs in beneath the same message objects.
      const auto items = testing::walk(*session);
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]->identity(), "INBOX;7;42");
      EXPECT_EQ(items[0]->subject(), "over the wire");
    } else {
      try {
        session->logon("Office");
        ADD_FAILURE() << std::oct << c.mode << ": accepted";
      } catch (const model::MessagingError& error) {
        EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos);
      }
      EXPECT_FALSE(opener.seen->has_value()) << std::oct << c.mode;
    }
  }
}

const char* const kContacts =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann "
    "Archer\r\nEMAIL;TYPE=work:ann@example.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Berlin Office "
    "Fax\r\nEMAIL:FAX=+4930123456@faxgate.example\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Carl\r\n  Dunn\\, Jr.\r\nitem1.EMAIL:carl@old.example\r\n"
    "EMAIL;PREF=1:carl@example.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:No Mail\r\nTEL:+4930999\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL:nameless@example.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nFN:Twin\r\nEMAIL:twin1@example.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nFN:twin\r\nEMAIL:twin2@example.com\r\nEND:VCARD\r\n";

TEST(AddressBook, EntriesComeFromTheVCards) {
  const std::vector<AddressBookEntry> expected = {
      {"Ann Archer", "ann@example.com", "SMTP"},
      {"Berlin Office Fax", "FAX=+4930123456@faxgate.example", "FAX"},
      {"Carl Dunn, Jr.", "carl@example.com", "SMTP"},
      {"nameless@example.com", "nameless@example.com", "SMTP"},
      {"Twin", "twin1@example.com", "SMTP"},
      {"twin", "twin2@example.com", "SMTP"},
  };
  EXPECT_EQ(parseVCards(kContacts), expected);
}

class AddressBookSession : public ::testing::Test {
 protected:
  AddressBookSession() {
    testing::writeFile(maildir.dir() / "contacts.vcf", kContacts);
    maildir.writeProfiles(
        "[Profiles]\nDefault=Local\n[Local]\nStore=maildir:" + maildir.root().string() +
        "\nTransport=maildir:/tmp\nAddressBook=" + (maildir.dir() / "contacts.vcf").string() +
        "\n");
    session = testing::logOn(maildir, picker);
  }

  MaildirFixture maildir;
  FakeAddressPicker picker;
  std::shared_ptr<model::Session> session;
};

TEST_F(AddressBookSession, TheChosenEntriesComeBackAsRecipients) {
  picker.choose = {1, 0};
  auto chosen = session->pickAddresses("Select targets", 1);
  EXPECT_EQ(picker.shownTitle, "Select targets");
  EXPECT_EQ(picker.shownEntries.size(), 6u);
  ASSERT_EQ(chosen->count(), 2);
  auto fax = chosen->item(1);
  EXPECT_EQ(fax->name(), "Berlin Office Fax");
  EXPECT_EQ(fax->address(), "FAX:FAX=+4930123456@faxgate.example");
  EXPECT_EQ(fax->type(), model::kPrimaryRecipient);
  EXPECT_EQ(fax->addressEntry()->type(), "FAX");
  EXPECT_EQ(chosen->item(2)->addressEntry()->address(), "ann@example.com");
}

TEST_F(AddressBookSession, CancellingIsAnError) {
  picker.cancel = true;
  EXPECT_THROW(session->pickAddresses("Select targets", 1), model::MessagingError);
}

TEST_F(AddressBookSession, ResolveMatchesTheOneOffAddressExactlyOrTheNameInAnyCase) {
  struct Case {
    std::string name, address;
    std::string expectedName;  // empty: an error
  };
  const Case cases[] = {
      {"", "SMTP:ann@example.com", "Ann Archer"},
      {"whatever", "SMTP:ann@example.com", "Ann Archer"},  // the address wins over the name
      {"", "FAX:FAX=+4930123456@faxgate.example", "Berlin Office Fax"},
      {"", "SMTP:Ann@example.com", ""},  // exact
      {"", "FAX:ann@example.com", ""},   // the type is part of it
      {"ann archer", "", "Ann Archer"},
      {"  CARL DUNN, JR. ", "", "Carl Dunn, Jr."},
      {"Ann", "", ""},   // no partial match
      {"twin", "", ""},  // more than one
      {"Nobody", "", ""},
  };
  for (const Case& c : cases) {
    auto recipients = session->pickAddresses("t", 1);  // an empty selection that can grow
    auto recipient = recipients->add();
    ASSERT_TRUE(recipient);
    recipient->setName(c.name);
    recipient->setAddress(c.address);
    if (c.expectedName.empty()) {
      try {
        recipient->resolve();
        ADD_FAILURE() << c.name << c.address << ": resolved";
      } catch (const model::MessagingError& error) {
        EXPECT_TRUE(error.permanent());
      }
      EXPECT_FALSE(recipient->addressEntry());
    } else {
      recipient->resolve();
      ASSERT_TRUE(recipient->addressEntry()) << c.name << c.address;
      EXPECT_EQ(recipient->addressEntry()->name(), c.expectedName);
      EXPECT_EQ(recipient->name(), c.expectedName);
    }
  }
}

TEST(AddressBook, AnUnreadableBookIsAnError) {
  MaildirFixture maildir;
  maildir.writeProfiles(
      "[Profiles]\nDefault=Local\n[Local]\nStore=maildir:" + maildir.root().string() +
      "\nTransport=maildir:/tmp\nAddressBook=" + (maildir.dir() / "missing.vcf").string() + "\n");
  FakeAddressPicker picker;
  auto session = testing::logOn(maildir, picker);
  EXPECT_THROW(session->pickAddresses("t", 1), model::MessagingError);
}

}  // namespace
}  // namespace trevasse::mailstore
