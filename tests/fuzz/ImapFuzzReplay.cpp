// Feeds every file of the saved fuzzing corpus to the response parser, so the
// ordinary build (and its sanitizer build) keeps passing what the fuzzer
// once found. A crash or a sanitizer report fails the test.
//
//   imap_fuzz_replay FOLDER...

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FeedResponses.h"

int main(int argc, char** argv) {
  std::size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      trevasse::mailstore::imap::feedResponses(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size());
      ++files;
    }
  }
  std::printf("replayed %zu corpus files\n", files);
  // An empty corpus is a mistake in the build, not a pass.
  return files > 0 ? 0 : 1;
}
