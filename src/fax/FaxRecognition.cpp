/*
 * Decides from one scan rule whether a message counts as a fax, by its recipients' address types
 * or by its own class, and tells whether a rule's method is known at all.
 */
#include "fax/FaxRecognition.h"

#include "platform/TextUtil.h"

namespace trevasse::fax {

using platform::upperCase;

bool isFax(const settings::ScanRule& rule, model::MailItem& message,
           platform::MessageBoxes& boxes) {
  const std::string method = upperCase(rule.method);
  const std::string wanted = upperCase(rule.param);

  if (method == "EMAIL") {
    const std::shared_ptr<model::RecipientCollection> recipients = message.recipients();
    if (!recipients) boxes.fatal("No Recipients collection for this message");
    // The list is used unchecked from here on, so fatal() must not return. Positions count from 1.
    const int count = recipients->count();
    for (int position = 1; position <= count; ++position) {
      const std::shared_ptr<model::Recipient> recipient = recipients->item(position);
      // A recipient without an address entry has no address type to match.
      const std::shared_ptr<model::AddressEntry> entry =
          recipient ? recipient->addressEntry() : nullptr;
      if (entry && upperCase(entry->type()) == wanted) return true;
    }
    return false;
  }

  if (method == "DOCUMENTTYPE") return upperCase(message.type()) == wanted;

  boxes.show("The Methode for scan is invalid",
             "[Scan] Method=" + rule.method + " is neither EMAIL nor DOCUMENTTYPE");
  return false;
}

bool ruleIsValid(const settings::ScanRule& rule) {
  // A method written "email" passes, as it does in isFax(); the two functions must accept the same
  // methods.
  const std::string method = upperCase(rule.method);
  return method == "EMAIL" || method == "DOCUMENTTYPE";
}

}  // namespace trevasse::fax
