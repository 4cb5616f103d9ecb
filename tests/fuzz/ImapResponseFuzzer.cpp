// libFuzzer's entry for the IMAP response reader and parser: build with
// clang (a build folder of its own, CC=clang CXX=clang++), then
//   build-fuzz/tests/fuzz/imap_response_fuzzer -runs=3000000 CORPUS_COPY tests/fuzz/corpus

#include <cstddef>
#include <cstdint>

#include "fuzz/FeedResponses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  trevasse::mailstore::imap::feedResponses(data, size);
  return 0;
}
