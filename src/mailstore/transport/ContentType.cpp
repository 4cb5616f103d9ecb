#include "mailstore/transport/ContentType.h"

#include <fstream>

namespace trevasse::mailstore::transport {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether head reads as UTF-8 text. A sequence cut off by the end of the
// sample still counts, since the sample is only the start of the document.
bool looksLikeText(std::string_view head) {
  std::size_t i = 0;
  while (i < head.size()) {
    const auto byte = static_cast<unsigned char>(head[i]);
    if (byte < 0x80) {
      const bool allowedControl = byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f';
      if ((byte < 0x20 && !allowedControl) || byte == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= head.size()) return true;
      if ((static_cast<unsigned char>(head[i + k]) & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  head = head.substr(0, kSniffLength);
  if (startsWith(head, "%PDF-")) return "application/pdf";
  if (startsWith(head, std::string_view("II*\0", 4)) || startsWith(head, std::string_view("MM\0*", 4))) {
    return "image/tiff";
  }
  if (startsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(head, "\xff\xd8\xff")) return "image/jpeg";
  if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
  if (!head.empty() && looksLikeText(head)) return "text/plain";
  return "application/octet-stream";
}

std::string sniffFileContentType(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(kSniffLength, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return sniffContentType(head);
}

}  // namespace trevasse::mailstore::transport
