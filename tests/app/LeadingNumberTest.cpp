#include "app/LeadingNumber.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevasse::app {
namespace {

TEST(LeadingNumberTest, ReadsTheNumberATextBeginsWith) {
  struct Case {
    std::string text;
    double value;
  };
  for (const Case& c : std::vector<Case>{{"4000", 4000},
                                          {" 2500", 2500},
                                          {"\t12", 12},
                                          {"1 2", 12},
                                          {"1500.5", 1500.5},
                                          {".5", 0.5},
                                          {"7.", 7},
                                          {"-5", -5},
                                          {"+3", 3},
                                          {"12abc", 12},
                                          {"1.2.3", 1.2},
                                          {"1,5", 1},
                                          {"1e3", 1},
                                          {"soon", 0},
                                          {"", 0},
                                          {"-", 0},
                                          {".", 0},
                                          {"--5", 0}}) {
    EXPECT_DOUBLE_EQ(leadingNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace trevasse::app
