#pragma once

// Header values made ready for decoding, the way the common mailers read
// them. Plain C++ on bytes: no GLib here, so that it can be tested and used
// anywhere.

#include <string>
#include <string_view>

#include "platform/TextCharset.h"

namespace trevasse::mailstore {

// Joins every run of adjacent RFC 2047 encoded-words of one charset (blanks
// and line folds between them do not count) into a single base64
// encoded-word holding the bytes of them all. Each word is decoded on its
// own, so the padding at the end of one base64 word does not end the run,
// and a character whose bytes the sender split across two words is whole
// again before its charset is converted. Everything else stays as it is.
//
//   "=?UTF-8?B?QQ==?= =?UTF-8?B?Qg==?="  gives  "=?UTF-8?B?QUI=?="
std::string joinEncodedWords(std::string_view value);

// The charset repairs are the platform's (platform/TextCharset.h), shared with
// the printing of text attachments.
using platform::isDamagedUtf8;
using platform::textAsUtf8;
using platform::validUtf8;

// A raw header value (as it stands after the colon, folds included) made
// ready for the MIME decoder: damaged UTF-8 repaired (see validUtf8), so that
// one bad byte does not make the decoder take the whole value for another
// charset, and adjacent encoded-words joined (see joinEncodedWords).
std::string preparedHeaderValue(std::string_view raw);

// Whether a raw value needs preparedHeaderValue at all: it holds an
// encoded-word or a byte outside ASCII.
bool needsPreparation(std::string_view raw);

}  // namespace trevasse::mailstore
