#include "mailstore/transport/ContentType.h"

#include <fstream>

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
  std::ifstream in(path, std::ios::binary);
  std::string head(kSniffLength, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return sniff(head, /*complete=*/head.size() < kSniffLength);
}

}  // namespace trevasse::mailstore::transport
