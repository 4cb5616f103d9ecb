#include <gtest/gtest.h>

#include <vector>

#include "mailstore/AddressBook.h"

namespace trevasse::mailstore {
namespace {

// vCard 2.1, as older phones and Outlook export it: names outside ASCII
// quoted-printable, a long one broken by soft line breaks ("=" at the end).
TEST(VCard, QuotedPrintableNamesOfVersion21AreDecoded) {
  const char* const cards =
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen\r\n"
      "EMAIL;INTERNET:juergen@example.com\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller =\r\n"
      "& S=C3=B6hne GmbH\r\nEMAIL:info@mueller.example\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=ISO-8859-1;QUOTED-PRINTABLE:Fran=E7ois\r\n"
      "EMAIL:francois@example.com\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Plain =C3=BC "
      "stays\r\nEMAIL:plain@example.com\r\nEND:VCARD\r\n";
  const std::vector<AddressBookEntry> expected = {
      {"Jürgen", "juergen@example.com", "SMTP"},
      {"Müller & Söhne GmbH", "info@mueller.example", "SMTP"},
      {"François", "francois@example.com", "SMTP"},
      {"Plain =C3=BC stays", "plain@example.com", "SMTP"},
  };
  EXPECT_EQ(parseVCards(cards), expected);
}

}  // namespace
}  // namespace trevasse::mailstore
