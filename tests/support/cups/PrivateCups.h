#pragma once

// A private print scheduler for one test: a cupsd of its own in a folder of
// its own, listening on a Unix socket there, with a cups-pdf queue "PDF"
// that writes its PDFs into the folder's "out". It is a thin layer over the
// private-cups script beside this file, which ctest fixtures and scripts/run
// use directly; should the test program die, the script's watcher stops the
// scheduler once the program is gone.
//
// The test program must define PRIVATE_CUPS_SCRIPT as the script's path and
// link Cups::Cups. Tests run as root (cupsd and the cups-pdf backend need it).

#include <cups/cups.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "support/cups/RunProgram.h"

namespace trevasse::testing {

// Gives this test process a home of its own under `folder` (IsolatedHome),
// so that neither a real user's lpoptions nor a real station's settings take
// part, and no scheduler is reachable until the test starts one.
inline void useOwnHome(const std::filesystem::path& folder) {
  IsolatedHome(folder).applyToThisProcess();
}

struct PrivateCupsOptions {
  bool defaultQueue = true;  // false: the queue exists but is not the default
};

class PrivateCups {
 public:
  using Options = PrivateCupsOptions;

  // Starts the scheduler in a fresh folder under /tmp. The folder is open
  // to others (the filters run as lp and must reach it), its path is short
  // enough for a Unix socket, and it goes with everything in it when the
  // object ends.
  explicit PrivateCups(Options options = {}) {
    static std::atomic<unsigned> counter{0};
    // One cups-pdf configuration per scheduler: the process id and a counter
    // keep parallel test programs apart.
    name_ = "trevasse-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::vector<std::string> start = {
        PRIVATE_CUPS_SCRIPT,       "start", folder_.path().string(), name_, "--watch",
        std::to_string(::getpid())};
    if (!options.defaultQueue) start.emplace_back("--no-default");
    const auto [status, output] = runProgram(start);
    if (status != 0) throw std::runtime_error("private-cups start failed: " + output);
    socket_ = folder_ / "cupsd.sock";
    out_ = folder_ / "out";
  }

  ~PrivateCups() { runProgram({PRIVATE_CUPS_SCRIPT, "stop", folder_.path().string()}); }

  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  [[nodiscard]] const std::filesystem::path& socket() const { return socket_; }
  [[nodiscard]] const std::filesystem::path& outFolder() const { return out_; }
  [[nodiscard]] static std::string queue() { return "PDF"; }

  // Points this process's CUPS clients (libcups, and the programs it starts)
  // at this scheduler.
  void useInThisProcess() const { ::setenv("CUPS_SERVER", socket_.c_str(), 1); }

  // Runs a CUPS command (cupsdisable, lpadmin, ...) against this scheduler;
  // throws when it fails.
  void command(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/env", "CUPS_SERVER=" + socket_.string()});
    const auto [status, output] = runProgram(argv);
    if (status != 0) throw std::runtime_error(argv[2] + " failed: " + output);
  }

  // Adds a queue `name` on the test printer (test-backend), made the default
  // when `makeDefault`, and gives its plan file: each job takes the plan's
  // first line (succeed, fail, stop, sleep N). A failing job is aborted.
  std::filesystem::path addTestQueue(const std::string& name, bool makeDefault = true) const {
    const std::filesystem::path plan = folder_ / ("plan-" + name);
    std::ofstream{plan};
    command({"lpadmin", "-p", name, "-E", "-v", "trevasse-test:" + plan.string(), "-m", "raw", "-o",
             "printer-error-policy=abort-job"});
    if (makeDefault) command({"lpadmin", "-d", name});
    return plan;
  }

  // Gives queue PDF an office printer's papers in place of every size a PDF
  // can have: only `sizes`, named as its PPD names them ("A4", "Letter",
  // "Legal"), and no custom size. Its PDFs come out as before.
  void offerOnly(const std::vector<std::string>& sizes) const {
    std::ifstream in(kCupsPdfPpd);
    if (!in) throw std::runtime_error(std::string(kCupsPdfPpd) + ": missing");
    std::string ppd;
    bool customSize = false;  // within the custom size's code, which ends at *End
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("*CustomPageSize", 0) == 0) customSize = true;
      if (customSize) {
        customSize = line != "*End";
        continue;
      }
      if (line.find("CustomPageSize") != std::string::npos ||
          line.rfind("*VariablePaperSize", 0) == 0 || line.rfind("*MaxMedia", 0) == 0) {
        continue;
      }
      bool kept = true;
      for (const std::string prefix :
           {"*PageSize ", "*PageRegion ", "*ImageableArea ", "*PaperDimension "}) {
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string size =
            line.substr(prefix.size(), line.find_first_of("/:") - prefix.size());
        kept = std::find(sizes.begin(), sizes.end(), size) != sizes.end();
      }
      if (kept) ppd += line + "\n";
    }
    const std::filesystem::path office = folder_ / "office.ppd";
    std::ofstream(office) << ppd;
    command({"lpadmin", "-p", queue(), "-P", office.string()});
  }

  // Whether queue `name` is stopped (its printer failed, or cupsdisable).
  [[nodiscard]] bool stopped(const std::string& name) const {
    http_t* http = connect();
    cups_dest_t* dest = cupsGetNamedDest(http, name.c_str(), nullptr);
    const char* state = dest != nullptr
                            ? cupsGetOption("printer-state", dest->num_options, dest->options)
                            : nullptr;
    const bool isStopped = state != nullptr && std::atoi(state) == IPP_PSTATE_STOPPED;
    cupsFreeDests(dest != nullptr ? 1 : 0, dest);
    httpClose(http);
    return isStopped;
  }

  // One job as the scheduler knows it.
  struct Job {
    int id = 0;
    std::string title;
    ipp_jstate_t state = IPP_JSTATE_PENDING;
  };

  // Every job the scheduler knows, finished ones included, oldest first.
  [[nodiscard]] std::vector<Job> jobs() const {
    std::vector<Job> all;
    forEachJob([&all](const cups_job_t& job) {
      all.push_back({job.id, job.title != nullptr ? job.title : "", job.state});
    });
    std::sort(all.begin(), all.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    return all;
  }

  // The ids of every job the scheduler knows, finished ones included.
  [[nodiscard]] std::vector<int> jobIds() const {
    std::vector<int> ids;
    forEachJob([&ids](const cups_job_t& job) { ids.push_back(job.id); });
    return ids;
  }

  // The name the scheduler shows for job `id`.
  [[nodiscard]] std::string jobName(int id) const {
    std::string name;
    forEachJob([&](const cups_job_t& job) {
      if (job.id == id && job.title != nullptr) name = job.title;
    });
    return name;
  }

  // Waits until job `id` has finished and returns the PDF that cups-pdf made
  // of it. Throws, with the end of the scheduler's log, when the job ended
  // otherwise or did not end within `limit` (a guard against a hung test,
  // not a measure of speed).
  [[nodiscard]] std::filesystem::path waitForPdf(
      int id, std::chrono::seconds limit = std::chrono::seconds(120)) const {
    const std::string job = "job " + std::to_string(id);
    withLogOnTimeOut([&] {
      waitFor(
          [&] {
            const std::optional<ipp_jstate_t> state = jobState(id);
            if (state && *state != IPP_JSTATE_COMPLETED && *state >= IPP_JSTATE_STOPPED) {
              throw std::runtime_error(job + " ended in state " + std::to_string(*state) + "\n" +
                                       logTail());
            }
            return state == IPP_JSTATE_COMPLETED;
          },
          job + " to finish", limit);
    });
    // cups-pdf labels each file with its job number ("...-job_7.pdf").
    const std::string label = "job_" + std::to_string(id);
    for (const auto& entry : std::filesystem::directory_iterator(out_)) {
      const std::string file = entry.path().filename().string();
      const std::size_t at = file.find(label);
      if (at != std::string::npos &&
          !std::isdigit(static_cast<unsigned char>(file[at + label.size()]))) {
        return entry.path();
      }
    }
    throw std::runtime_error("job " + std::to_string(id) + " finished without a PDF in " +
                             out_.string() + "\n" + logTail());
  }

  // Waits until no job waits or prints any more: each has completed, was
  // cancelled or aborted, or is held (a job whose document never came).
  void waitUntilSettled(std::chrono::seconds limit = std::chrono::seconds(120)) const {
    withLogOnTimeOut([&] {
      waitFor(
          [&] {
            for (const Job& job : jobs()) {
              if (job.state == IPP_JSTATE_PENDING || job.state == IPP_JSTATE_PROCESSING)
                return false;
            }
            return true;
          },
          "the jobs to settle", limit);
    });
  }

  // The last lines of the scheduler's error log, for failure messages.
  [[nodiscard]] std::string logTail() const {
    std::ifstream in(folder_ / "log" / "error_log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string tail;
    for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
      tail += lines[i] + "\n";
    return tail;
  }

 private:
  // The state of job `id`, nothing when the scheduler does not know it.
  [[nodiscard]] std::optional<ipp_jstate_t> jobState(int id) const {
    std::optional<ipp_jstate_t> state;
    forEachJob([&](const cups_job_t& job) {
      if (job.id == id) state = job.state;
    });
    return state;
  }

  // Runs a wait; should it time out, the scheduler's log says why.
  void withLogOnTimeOut(const std::function<void()>& wait) const {
    try {
      wait();
    } catch (const WaitedInVain& timedOut) {
      throw std::runtime_error(std::string(timedOut.what()) + "\n" + logTail());
    }
  }

  [[nodiscard]] http_t* connect() const {
    http_t* http = httpConnect2(socket_.c_str(), ippPort(), nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (http == nullptr)
      throw std::runtime_error("the private scheduler at " + socket_.string() + " does not answer");
    return http;
  }

  template <typename Visit>
  void forEachJob(Visit visit) const {
    http_t* http = connect();
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < count; ++i) visit(jobs[i]);
    cupsFreeJobs(count, jobs);
    httpClose(http);
  }

  // The PPD of queue PDF, as the private-cups script sets it up.
  static constexpr const char* kCupsPdfPpd = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd";

  TempDir folder_{"/tmp", "trevasse-cups-"};
  std::string name_;
  std::filesystem::path socket_;
  std::filesystem::path out_;
};

}  // namespace trevasse::testing
