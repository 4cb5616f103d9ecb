#include "mailstore/transport/ContentType.h"

#include <fcntl.h>

#include "base/FileCalls.h"
#include "platform/DocumentFormat.h"

namespace trevasse::mailstore::transport {

namespace {

std::string sniff(std::string_view head, bool complete) {
  // A GIF is the one kind a copy may carry that the print system is never
  // handed; every other kind is read the same way as for printing.
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  const std::string_view known = platform::mimeTypeOf(platform::sniffDocument(head, complete));
  return known.empty() ? "application/octet-stream" : std::string(known);
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  // The text handed in may be only the start of the document.
  return sniff(head.substr(0, kSniffLength), /*complete=*/false);
}

std::string sniffFileContentType(const std::filesystem::path& path) {
  std::string head;
  std::error_code error;
  const base::UniqueFd fd = base::openFile(path, O_RDONLY | O_NOCTTY, error);
  // A file that cannot be read has nothing to tell; it sniffs as empty.
  if (!error) (void)base::readUpTo(fd.get(), 0, kSniffLength, head);
  return sniff(head, /*complete=*/head.size() < kSniffLength);
}

}  // namespace trevasse::mailstore::transport
