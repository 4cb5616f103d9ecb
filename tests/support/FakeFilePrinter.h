#pragma once

// A print system that keeps every file it accepts, with the bytes the file had
// at that moment. It can be told to refuse, for now or for good, job by job,
// and where each accepted job stands when asked (completed unless told).

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/Outcome.h"
#include "platform/FilePrinter.h"

namespace trevasse::testing {

class FakeFilePrinter : public platform::FilePrinter {
 public:
  using Kind = base::Outcome::Kind;

  struct Job {
    std::filesystem::path file;
    std::string title;
    std::string bytes;
  };

  platform::PrintResult printFile(const std::filesystem::path& file,
                                  const std::string& title) override {
    ++calls;
    if (beforeEach) beforeEach(calls, title);
    if (preparingCalls > 0) {
      --preparingCalls;
      preparedFiles.push_back(file);
      return platform::PrintResult::stillPreparing("print: " + title + ": preparing page 3 of 100");
    }
    Kind kind = answer;
    if (!script.empty()) {
      kind = script.front();
      script.pop_front();
    }
    if (kind != Kind::Done) {
      refused.push_back(file);
      return {.outcome = base::Outcome::failure(reason, kind == Kind::Permanent)};
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    jobs.push_back({file, title, content.str()});
    return {.jobId = static_cast<int>(jobs.size()), .pages = pagesPerJob};
  }

  // Tells `created` of each accepted job, on `queue`.
  platform::PrintResult printFileTracked(const std::filesystem::path& file,
                                         const std::string& title,
                                         const platform::JobCreated& created) override {
    platform::PrintResult result = printFile(file, title);
    if (result.accepted() && created) (void)created({queue, result.jobId});
    return result;
  }

  // The print system has every job it accepted.
  platform::JobFate fateOf(const platform::PrintJob& job) override {
    const bool accepted = job.jobId > 0 && static_cast<std::size_t>(job.jobId) <= jobs.size();
    return accepted ? platform::JobFate::Received : platform::JobFate::Lost;
  }

  // Where a job stands: the next of `progressScript`, while it holds answers,
  // and else `progress`.
  platform::JobProgress progressOf(const platform::PrintJob& job) override {
    asked.push_back(job.jobId);
    if (progressScript.empty()) return progress;
    platform::JobProgress next = progressScript.front();
    progressScript.pop_front();
    return next;
  }

  // The answer to every call, unless `script` holds answers still to give.
  Kind answer = Kind::Done;
  std::deque<Kind> script;
  std::string reason = "print: file: refused";  // the reason of a refusal
  int pagesPerJob = 1;                          // the pages each accepted job is said to hold
  // This many calls, before any answer above, find the document still being
  // prepared; the files they were given.
  int preparingCalls = 0;
  std::vector<std::filesystem::path> preparedFiles;
  // Called at the start of every call, counted from 1, with the job's title.
  std::function<void(int call, const std::string& title)> beforeEach;

  std::string queue = "PDF";
  platform::JobProgress progress;
  std::deque<platform::JobProgress> progressScript;
  std::vector<int> asked;  // the jobs asked about, in order

  std::vector<Job> jobs;  // accepted, in order
  std::vector<std::filesystem::path> refused;
  int calls = 0;
};

}  // namespace trevasse::testing
