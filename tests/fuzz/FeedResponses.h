#pragma once

// One input of the response parser's fuzzing: the bytes arrive in pieces of
// a size the first byte chooses, and every response the reader frames is
// parsed and looked at, until the bytes run out or the reader refuses them.
// The caps are small, so that the fuzzer reaches them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mailstore/imap/ImapResponse.h"

namespace trevasse::mailstore::imap {

inline std::size_t feedResponses(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ImapLimits limits;
  limits.maxLineBytes = 2048;
  limits.maxLiteralBytes = 4096;
  limits.maxLiteralsPerResponse = 4;
  limits.maxUntaggedPerCommand = 100;
  ResponseReader reader(limits);
  std::size_t seen = 0;
  try {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      reader.feed(bytes.substr(at, piece));
      while (std::optional<Response> response = reader.next()) {
        // Touch what a caller reads, so that a value left half-made shows.
        seen += response->tag.size() + response->text.size() + response->atoms.size() +
                response->uids.size() + response->code.items.size() +
                (response->fetch.body ? response->fetch.body->size() : 0) +
                (response->fetch.flags ? response->fetch.flags->size() : 0);
      }
    }
  } catch (const ProtocolError& error) {
    seen += std::string_view(error.what()).size();
  }
  try {
    if (bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") {
      seen += parseResponse(bytes, limits).text.size();
    }
  } catch (const ProtocolError&) {
  }
  return seen;
}

}  // namespace trevasse::mailstore::imap
