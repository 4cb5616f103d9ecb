// A station that starts again after it was killed while a fax went to the
// print system: the job it had made is in the scheduler and noted in the
// journal, but the fax's step was never recorded as done. Whether the
// scheduler got the whole document decides: then the fax is not printed
// again; otherwise the half job is cancelled and the fax printed anew. The
// kill test finds these moments by chance; here each is made on purpose.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/JobFollowing.h"
#include "e2e/StationRig.h"
#include "handling/Completion.h"
#include "journal/Journal.h"
#include "platform/cups/CupsFilePrinter.h"
#include "support/FakeModel.h"
#include "support/FakeWindow.h"

namespace trevasse::e2e {
namespace {

using States = std::vector<ipp_jstate_t>;

struct EarlierRun {
  const char* name{};
  // Makes the job the earlier run left in the scheduler; gives its number.
  std::function<int(StationRig&, const std::filesystem::path& file)> leaveJob{};
  States states{};  // every job afterwards, oldest first
};

const EarlierRun kEarlierRuns[] = {
    {.name = "killed once the document was in",
     .leaveJob =
         [](StationRig&, const std::filesystem::path& file) {
           platform::CupsFilePrinter printer;
           return printer.printFile(file, "order.pdf").jobId;
         },
     .states = {IPP_JSTATE_COMPLETED}},
    {.name = "killed while the document went out",
     .leaveJob =
         [](StationRig& rig, const std::filesystem::path&) {
           http_t* http = httpConnect2(rig.cups().socket().c_str(), ippPort(), nullptr, AF_UNSPEC,
                                       HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
           const int id = cupsCreateJob(http, "PDF", "order.pdf", 0, nullptr);
           httpClose(http);
           return id;
         },
     .states = {IPP_JSTATE_CANCELED, IPP_JSTATE_COMPLETED}},
};

TEST(StationRestart, AJobTheKilledRunMadeIsPrintedOnceWhetherOrNotItsDocumentArrived) {
  for (const EarlierRun& earlier : kEarlierRuns) {
    SCOPED_TRACE(earlier.name);
    StationRig rig;
    const std::string pdf = pdfDocument({"Order"});
    const std::string fax = rig.maildir().deliver(
        internetForm(faxMail("Fax from +49 30 123456", {{"order.pdf", "application/pdf", pdf}})));
    const std::filesystem::path file = rig.dir() / "order.pdf";
    writeFile(file, pdf);
    const int jobId = earlier.leaveJob(rig, file);
    ASSERT_GT(jobId, 0);
    {
      // The note the killed run made the moment the scheduler created the job.
      journal::Journal journal;
      ASSERT_TRUE(journal.compact().ok());
      testing::FakeWindow window;
      handling::Completion completion(journal, window);
      ASSERT_TRUE(completion.jobCreated(testing::FakeMailItem(fax), handling::attachmentStep(1),
                                        {"PDF", jobId}));
    }

    rig.start();
    tickUntilPrinted(rig);

    EXPECT_TRUE(rig.maildir().seen(fax));
    EXPECT_EQ(rig.status(), "Ready");
    rig.cups().waitUntilSettled(kLongWait);
    States states;
    for (const auto& job : rig.cups().jobs()) {
      EXPECT_EQ(job.title, "order.pdf");
      states.push_back(job.state);
    }
    EXPECT_EQ(states, earlier.states);
  }
}

}  // namespace
}  // namespace trevasse::e2e
