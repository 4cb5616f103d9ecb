#include <gtest/gtest.h>

#include "mailstore/transport/ContentType.h"
#include "support/TempDir.h"

namespace trevasse::mailstore::transport {
namespace {

TEST(ContentType, IsNamedFromTheFirstBytes) {
  struct Case {
    std::string head;
    const char* type;
  };
  const Case cases[] = {
      {"%PDF-1.7\n", "application/pdf"},
      {std::string("II*\0\x08\0\0\0", 8), "image/tiff"},
      {std::string("MM\0*\0\0\0\x08", 8), "image/tiff"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF", "image/jpeg"},
      {"GIF89a\x01\0\x01\0", "image/gif"},
      {"GIF87a", "image/gif"},
      {"Dear Ann,\r\nplease find\tthe fax.\f\n", "text/plain"},
      {"Grüße – 日本", "text/plain"},
      {"cut off in a character: \xc3", "text/plain"},
      {"not text: \xc3\x28", "application/octet-stream"},
      {std::string("binary\0data", 11), "application/octet-stream"},
      {"escape \x1b[31m", "application/octet-stream"},
      {"", "application/octet-stream"},
      // A name or extension means nothing; only the content counts.
      {"<html><body>%PDF-</body></html>", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.head), c.type) << c.head;
}

TEST(ContentType, OfAFileLooksAtItsContentNotItsName) {
  testing::TempDir dir;
  testing::writeFile(dir / "report.txt", "%PDF-1.4\n" + std::string(100000, 'x'));
  EXPECT_EQ(sniffFileContentType(dir / "report.txt"), "application/pdf");
  EXPECT_EQ(sniffFileContentType(dir / "missing"), "application/octet-stream");
}

}  // namespace
}  // namespace trevasse::mailstore::transport
