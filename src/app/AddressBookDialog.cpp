/*
 * Shows the address book as a modal multi-selection list and returns the entries the user chose.
 * Each entry becomes one row, its text built by a static helper, and row numbers lead back from
 * the selected rows to the caller's entries.
 */
#include "app/AddressBookDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace trevasse::app {

std::string AddressBookDialog::entryText(const mailstore::AddressBookEntry& entry) {
  // An empty type counts as SMTP. The comparison is case-sensitive, so "smtp" would be shown as a
  // prefix.
  const std::string address = (entry.type.empty() || entry.type == "SMTP")
                                  ? entry.address
                                  : entry.type + ":" + entry.address;
  return entry.name + " <" + address + ">";
}

std::optional<std::vector<mailstore::AddressBookEntry>> AddressBookDialog::pick(
    const std::string& title, const std::vector<mailstore::AddressBookEntry>& entries) {
  QDialog dialog(&owner_);
  dialog.setObjectName(QStringLiteral("dlgAddressBook"));
  dialog.setWindowTitle(QString::fromStdString(title));
  dialog.setWindowFlags(dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint);

  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(QObject::tr("&Entries:"), &dialog);
  auto* list = new QListWidget(&dialog);
  list->setObjectName(QStringLiteral("lstEntries"));
  // Clicking or Space toggles one entry without dropping the others.
  list->setSelectionMode(QAbstractItemView::MultiSelection);
  label->setBuddy(list);
  for (const auto& entry : entries) list->addItem(QString::fromStdString(entryText(entry)));
  // NoUpdate places the keyboard cursor on the first row without selecting it; a plain
  // setCurrentRow would choose that entry unasked.
  if (list->count() > 0) list->setCurrentRow(0, QItemSelectionModel::NoUpdate);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("cmdOk"));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cmdCancel"));
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

  layout->addWidget(label);
  layout->addWidget(list);
  layout->addWidget(buttons);
  dialog.resize(420, 300);
  list->setFocus();

  // Cancel gives nullopt, whereas OK with nothing selected gives an empty vector.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::vector<mailstore::AddressBookEntry> chosen;
  for (int row = 0; row < list->count(); ++row) {
    // Row n is entries[n] only because the rows were added in that order and the list is never
    // sorted.
    if (list->item(row)->isSelected()) chosen.push_back(entries[static_cast<std::size_t>(row)]);
  }
  return chosen;
}

}  // namespace trevasse::app
