#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/LeadingNumber.h"

namespace trevasse::app {
namespace {

TEST(LeadingNumberTest, ReadsTheNumberATextBeginsWith) {
  struct Case {
    std::string text{};
    double value{};
  };
  for (const Case& c : std::vector<Case>{{.text = "4000", .value = 4000},
                                         {.text = " 2500", .value = 2500},
                                         {.text = "\t12", .value = 12},
                                         {.text = "1 2", .value = 12},
                                         {.text = "1500.5", .value = 1500.5},
                                         {.text = ".5", .value = 0.5},
                                         {.text = "7.", .value = 7},
                                         {.text = "-5", .value = -5},
                                         {.text = "+3", .value = 3},
                                         {.text = "12abc", .value = 12},
                                         {.text = "1.2.3", .value = 1.2},
                                         {.text = "1,5", .value = 1},
                                         {.text = "1e3", .value = 1},
                                         {.text = "soon", .value = 0},
                                         {.text = "", .value = 0},
                                         {.text = "-", .value = 0},
                                         {.text = ".", .value = 0},
                                         {.text = "--5", .value = 0}}) {
    EXPECT_DOUBLE_EQ(leadingNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace trevasse::app
