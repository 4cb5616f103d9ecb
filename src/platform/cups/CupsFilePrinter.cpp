#include "platform/cups/CupsFilePrinter.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/FileCalls.h"
#include "platform/DocumentFormat.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/TextUtil.h"
#include "platform/cups/PdfCheck.h"
#include "platform/cups/PreparationWork.h"
#include "platform/cups/TiffToPdf.h"

namespace trevasse::platform {
namespace {

// How long the station waits for the scheduler. A local scheduler answers in
// milliseconds; a remote one that takes longer than this is treated as
// absent for now, so one tick never hangs on the print system.
constexpr int kConnectMilliseconds = 10000;
constexpr double kRequestTimeoutSeconds = 60.0;

// The longest job name IPP allows (a name is at most 255 octets).
constexpr std::size_t kMaxJobNameBytes = 255;

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
struct DestFreer {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};

// Connects to the scheduler named in `server`; nothing when it does not answer.
std::unique_ptr<http_t, HttpCloser> connectTo(const std::string& server) {
  std::unique_ptr<http_t, HttpCloser> http(httpConnect2(server.c_str(), ippPort(), nullptr,
                                                        AF_UNSPEC, cupsEncryption(), 1,
                                                        kConnectMilliseconds, nullptr));
  if (http) httpSetTimeout(http.get(), kRequestTimeoutSeconds, nullptr, nullptr);
  return http;
}

// How long a queue's capabilities, once fetched, are taken as they were. They
// change only when someone sets the queue up anew; a job the queue refuses
// has them fetched again at once.
constexpr std::chrono::minutes kCapabilitiesKept{5};

std::string errorText(int error) { return std::strerror(error); }

std::string megabytes(std::uintmax_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// Whether the print system refused the document itself (so sending it again
// cannot help) or the moment (a queue, a scheduler, a permission that someone
// can put right).
bool refusedForGood(ipp_status_t status) {
  switch (status) {
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_ERROR:
    case IPP_STATUS_ERROR_DOCUMENT_UNPRINTABLE:
    case IPP_STATUS_ERROR_DOCUMENT_ACCESS:
    case IPP_STATUS_ERROR_DOCUMENT_SECURITY:
    case IPP_STATUS_ERROR_DOCUMENT_PASSWORD:
    case IPP_STATUS_ERROR_REQUEST_ENTITY:
    case IPP_STATUS_ERROR_COMPRESSION_NOT_SUPPORTED:
    case IPP_STATUS_ERROR_COMPRESSION_ERROR:
      return true;
    default:
      return false;
  }
}

// Our own words for a refusal. cupsLastErrorString() is not used: for
// several refusals it names a different cause than the status code does.
std::string whyRefused(ipp_status_t status, const std::string& queue, const std::string& server,
                       std::string_view format) {
  switch (status) {
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
      return "print queue " + queue + " is not accepting jobs";
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED:
      return "print queue " + queue + " cannot print " + std::string(format);
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
      return "the print scheduler at " + server + " is not available";
    case IPP_STATUS_ERROR_NOT_FOUND:
      return "print queue " + queue + " does not exist";
    case IPP_STATUS_ERROR_REQUEST_ENTITY:
      return "the file is too large for print queue " + queue;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
      return "print queue " + queue + " does not let this user print";
    default:
      return "print queue " + queue + " refused the job (" + ippErrorString(status) + ")";
  }
}

double pointsOf(int hundredthsOfMillimetre) { return hundredthsOfMillimetre * 72.0 / 2540.0; }

// The sheet that `size` describes, in PDF points.
Sheet sheetOf(const cups_size_t& size) {
  return {.width = pointsOf(size.width),
          .height = pointsOf(size.length),
          .left = pointsOf(size.left),
          .bottom = pointsOf(size.bottom),
          .right = pointsOf(size.right),
          .top = pointsOf(size.top)};
}

// The sheet that a media-col collection describes; nothing without a size.
std::optional<Sheet> sheetOf(ipp_t* media) {
  const auto integer = [](ipp_t* collection, const char* name) {
    ipp_attribute_t* attribute =
        collection != nullptr ? ippFindAttribute(collection, name, IPP_TAG_INTEGER) : nullptr;
    return attribute != nullptr ? ippGetInteger(attribute, 0) : 0;
  };
  ipp_attribute_t* size = ippFindAttribute(media, "media-size", IPP_TAG_BEGIN_COLLECTION);
  ipp_t* dimensions = size != nullptr ? ippGetCollection(size, 0) : nullptr;
  cups_size_t found{};
  found.width = integer(dimensions, "x-dimension");
  found.length = integer(dimensions, "y-dimension");
  if (found.width <= 0 || found.length <= 0) return std::nullopt;
  found.left = integer(media, "media-left-margin");
  found.bottom = integer(media, "media-bottom-margin");
  found.right = integer(media, "media-right-margin");
  found.top = integer(media, "media-top-margin");
  return sheetOf(found);
}

// The sheet of a size named as lpoptions or media-default name it ("A4",
// "na_letter_8.5x11in"): as the printer knows it, with its margins, or else
// by its name alone.
std::optional<Sheet> sheetNamed(http_t* http, cups_dest_t* dest, cups_dinfo_t* info,
                                const char* name) {
  cups_size_t size{};
  if (info != nullptr && cupsGetDestMediaByName(http, dest, info, name, 0, &size) == 1)
    return sheetOf(size);
  pwg_media_t* named = pwgMediaForPWG(name);
  if (named == nullptr) named = pwgMediaForLegacy(name);
  if (named == nullptr) named = pwgMediaForPPD(name);
  if (named == nullptr) return std::nullopt;
  size.width = named->width;
  size.length = named->length;
  return sheetOf(size);
}

// The options a job is created with: a copy of the queue's, to which the
// station may add its own.
struct JobOptions {
  explicit JobOptions(const cups_dest_t& dest) {
    for (int i = 0; i < dest.num_options; ++i) {
      count = cupsAddOption(dest.options[i].name, dest.options[i].value, count, &list);
    }
  }
  ~JobOptions() { cupsFreeOptions(count, list); }
  JobOptions(const JobOptions&) = delete;
  JobOptions& operator=(const JobOptions&) = delete;

  // Sets a limit in seconds, keeping one the queue or the user set lower.
  void limitTo(const char* name, int seconds) {
    const char* set = cupsGetOption(name, count, list);
    if (set != nullptr && std::atoi(set) > 0 && std::atoi(set) <= seconds) return;
    count = cupsAddOption(name, std::to_string(seconds).c_str(), count, &list);
  }

  void set(const char* name, const char* value) {
    count = cupsAddOption(name, value, count, &list);
  }

  int count = 0;
  cups_option_t* list = nullptr;
};

}  // namespace

// One connection to the scheduler for every job and every question about a
// job: connecting costs as much as a request. The scheduler is chosen afresh
// each time (CUPS_SERVER and client.conf read again); when it changed, or the
// connection failed, the next use connects anew.
class CupsScheduler {
 public:
  CupsScheduler() = default;
  CupsScheduler(const CupsScheduler&) = delete;
  CupsScheduler& operator=(const CupsScheduler&) = delete;
  ~CupsScheduler() { forgetCapabilities(); }

  // The connection to the scheduler named now (its name in `server`);
  // nullptr when it does not answer.
  http_t* connection(std::string& server) {
    cupsSetServer(nullptr);
    server = cupsServer();
    if (!http_ || server != server_) {
      drop();
      http_ = connectTo(server);
      server_ = server;
    }
    return http_.get();
  }

  // After a failure: the next use connects anew and fetches capabilities again.
  void drop() {
    http_.reset();
    forgetCapabilities();
  }

  // What the queue can do (the capability fetch, a large answer), kept for a
  // few minutes; nullptr when the scheduler does not tell.
  cups_dinfo_t* capabilitiesOf(cups_dest_t& dest) {
    const std::string key = std::string(dest.name) + "/" + (dest.instance ? dest.instance : "");
    const auto now = std::chrono::steady_clock::now();
    const auto found = capabilities_.find(key);
    if (found != capabilities_.end() && now - found->second.fetched < kCapabilitiesKept) {
      return found->second.info;
    }
    if (found != capabilities_.end()) {
      cupsFreeDestInfo(found->second.info);
      capabilities_.erase(found);
    }
    cups_dinfo_t* info = cupsCopyDestInfo(http_.get(), &dest);
    if (info != nullptr) capabilities_[key] = {info, now};
    return info;
  }

  void forgetCapabilities() {
    for (const auto& [key, kept] : capabilities_) cupsFreeDestInfo(kept.info);
    capabilities_.clear();
  }

 private:
  struct Kept {
    cups_dinfo_t* info = nullptr;
    std::chrono::steady_clock::time_point fetched;
  };
  std::string server_;
  std::unique_ptr<http_t, HttpCloser> http_;
  std::map<std::string, Kept> capabilities_;
};

namespace {

// The paper the default queue prints on unless told otherwise, with the
// margins the printer cannot print on: the user's choice (media in
// lpoptions) as every CUPS client takes it, else the queue's
// media-col-default, else its media-default. A4 when the scheduler does not
// say. (cupsGetDestMediaDefault is not asked: it answers Letter for a queue
// whose default is A4; and a queue's media-default is empty once its PPD's
// page size was changed, where media-col-default still holds the size.)
// Asked afresh for every TIFF (not from the kept capabilities): the paper
// is the one setting a person changes on a running queue, and a fax laid
// out for the old paper would come out cut or shrunk.
Sheet defaultSheet(CupsScheduler& scheduler) {
  std::string server;
  http_t* http = scheduler.connection(server);
  if (http == nullptr) return {};
  const std::unique_ptr<cups_dest_t, DestFreer> dest(cupsGetNamedDest(http, nullptr, nullptr));
  if (!dest) return {};
  const std::unique_ptr<cups_dinfo_t, decltype(&cupsFreeDestInfo)> owned(
      cupsCopyDestInfo(http, dest.get()), cupsFreeDestInfo);
  cups_dinfo_t* info = owned.get();
  if (const char* chosen = cupsGetOption("media", dest->num_options, dest->options)) {
    if (const std::optional<Sheet> sheet = sheetNamed(http, dest.get(), info, chosen))
      return *sheet;
  }
  if (info == nullptr) return {};
  ipp_attribute_t* collection = cupsFindDestDefault(http, dest.get(), info, "media-col");
  if (collection != nullptr && ippGetValueTag(collection) == IPP_TAG_BEGIN_COLLECTION) {
    if (const std::optional<Sheet> sheet = sheetOf(ippGetCollection(collection, 0))) return *sheet;
  }
  ipp_attribute_t* named = cupsFindDestDefault(http, dest.get(), info, "media");
  const char* name = named != nullptr ? ippGetString(named, 0, nullptr) : nullptr;
  if (name != nullptr && name[0] != '\0') {
    if (const std::optional<Sheet> sheet = sheetNamed(http, dest.get(), info, name)) return *sheet;
  }
  return {};
}

// The largest paper the default queue offers, either way round: the widest
// of its papers' shorter sides and the longest of their longer sides, among
// the sizes libcups lists for it (from the queue's media-col-database or
// media-supported). A range of custom sizes is no paper, and does not
// count: a PDF printer takes any size up to 35 metres.
// A queue that lists no paper (a raw queue) has its default sheet taken.
// Nothing when no scheduler or queue answers, since nothing is sent then.
std::optional<PaperSize> largestPaper(CupsScheduler& scheduler) {
  std::string server;
  http_t* http = scheduler.connection(server);
  if (http == nullptr) return std::nullopt;
  const std::unique_ptr<cups_dest_t, DestFreer> dest(cupsGetNamedDest(http, nullptr, nullptr));
  if (!dest) return std::nullopt;
  // The papers a queue offers change only when someone sets it up anew.
  cups_dinfo_t* info = scheduler.capabilitiesOf(*dest);
  const int count =
      info != nullptr ? cupsGetDestMediaCount(http, dest.get(), info, CUPS_MEDIA_FLAGS_DEFAULT) : 0;
  PaperSize largest;
  for (int i = 0; i < count; ++i) {
    cups_size_t size{};
    if (cupsGetDestMediaByIndex(http, dest.get(), info, i, CUPS_MEDIA_FLAGS_DEFAULT, &size) != 1)
      continue;
    largest.width = std::max(largest.width, pointsOf(std::min(size.width, size.length)));
    largest.height = std::max(largest.height, pointsOf(std::max(size.width, size.length)));
  }
  if (largest.width > 0) return largest;
  const Sheet sheet = defaultSheet(scheduler);
  return PaperSize{.width = sheet.width, .height = sheet.height};
}

class Submission {
 public:
  Submission(std::string label, std::string shownName, const JobCreated& created, int jobMinutes)
      : label_(std::move(label)),
        shownName_(std::move(shownName)),
        created_(created),
        jobMinutes_(jobMinutes) {}

  // The failure, its reason told for this file.
  PrintResult refuse(const base::Outcome& failure) const {
    return {
        base::Outcome::failure("print: " + label_ + ": " + failure.reason(), failure.permanent())};
  }

  // Nothing sent yet: the document is still being made ready.
  PrintResult notReady(const std::string& progress) const {
    return PrintResult::stillPreparing("print: " + label_ + ": " + progress);
  }

  // A line of the log about this file.
  void note(const std::string& text) const { logLine("print: " + shownName_ + ": " + text); }

  // Hands the open document to the default queue. `laidOut` says that each
  // page is already laid on the queue's own paper at the size it is to have,
  // which the queue must then neither stretch nor shrink. `pages` is the
  // document's page count where the caller knows it (0 where not).
  PrintResult send(CupsScheduler& scheduler, int documentFd, std::string_view format,
                   bool laidOut = false, int pages = 0) {
    http_t* http = scheduler.connection(server_);
    if (!http) return refuse(base::Outcome::transient("no print scheduler at " + server_));

    std::unique_ptr<cups_dest_t, DestFreer> dest(cupsGetNamedDest(http, nullptr, nullptr));
    if (!dest && httpError(http) != 0) {
      // The kept connection went stale (the scheduler restarted, or closed
      // it while idle): once more on a new one.
      scheduler.drop();
      http = scheduler.connection(server_);
      if (!http) return refuse(base::Outcome::transient("no print scheduler at " + server_));
      dest.reset(cupsGetNamedDest(http, nullptr, nullptr));
    }
    if (!dest) {
      const ipp_status_t status = cupsLastError();
      if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL) {
        return refuse(
            base::Outcome::transient("the print scheduler at " + server_ + " does not answer"));
      }
      return refuse(base::Outcome::transient("no default print queue"));
    }
    queue_ = dest->name;
    if (dest->instance != nullptr) queue_ += std::string("/") + dest->instance;

    // A stopped queue would take the job and keep it; the station would then
    // count as printed what no one gets, so it waits for the queue instead.
    const char* accepting =
        cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
    if (accepting != nullptr && std::strcmp(accepting, "false") == 0) {
      return refuse(base::Outcome::transient("print queue " + queue_ + " is not accepting jobs"));
    }
    const char* state = cupsGetOption("printer-state", dest->num_options, dest->options);
    if (state != nullptr && std::atoi(state) == IPP_PSTATE_STOPPED) {
      return refuse(base::Outcome::transient("print queue " + queue_ + " is stopped"));
    }

    const std::string jobName = jobNameFor(shownName_);
    // The queue's own defaults and the user's lpoptions go with the job, as
    // with every CUPS client.
    JobOptions options(*dest);
    if (laidOut) options.set("print-scaling", "none");
    // A document that keeps the filters busy for hours holds up every fax
    // behind it; the scheduler ends such a job, and the station is told.
    // The queue's own default (three hours unless set) comes with its
    // options, so the lower of the two holds.
    if (jobMinutes_ > 0) options.limitTo("job-cancel-after", jobMinutes_ * 60);
    // The queue's capabilities are fetched once in a while, not for every
    // job; a refused job has them fetched again for the next one.
    cups_dinfo_t* capabilities = scheduler.capabilitiesOf(*dest);
    if (capabilities == nullptr) {
      const ipp_status_t status = cupsLastError();
      scheduler.drop();
      return refused(status, format);
    }
    int jobId = 0;
    const ipp_status_t createdStatus = cupsCreateDestJob(
        http, dest.get(), capabilities, &jobId, jobName.c_str(), options.count, options.list);
    if (createdStatus > IPP_STATUS_OK_EVENTS_COMPLETE || jobId <= 0) {
      scheduler.drop();
      return refused(createdStatus, format);
    }
    // From the moment the document has gone out the job prints, whether or
    // not this program lives to hear so; the caller notes the job first.
    if (created_ && !created_({queue_, jobId})) {
      return cancelled(
          http, dest->name, jobId,
          refuse(base::Outcome::transient("job " + std::to_string(jobId) + " could not be noted")));
    }

    if (cupsStartDocument(http, dest->name, jobId, jobName.c_str(), std::string(format).c_str(),
                          1) != HTTP_STATUS_CONTINUE) {
      return cancelled(http, dest->name, jobId, refused(cupsLastError(), format));
    }
    const std::optional<std::string> streamProblem = stream(http, documentFd);
    const ipp_status_t finished = cupsFinishDocument(http, dest->name);
    if (streamProblem)
      return cancelled(http, dest->name, jobId, refuse(base::Outcome::transient(*streamProblem)));
    if (finished > IPP_STATUS_OK_EVENTS_COMPLETE) {
      scheduler.drop();
      return cancelled(http, dest->name, jobId, refused(finished, format));
    }

    logLine("print: " + shownName_ + ": job " + std::to_string(jobId) + " on " + queue_ + " (" +
            std::string(format) + ")");
    return {base::Outcome::done(), jobId, pages > 0 ? pages : sheetsOf(documentFd, format)};
  }

 private:
  PrintResult refused(ipp_status_t status, std::string_view format) const {
    return refuse(base::Outcome::failure(whyRefused(status, queue_, server_, format),
                                         refusedForGood(status)));
  }

  // The pages of a document that went out, for the daily count: a PDF's
  // own count, one for an image, and at least one for anything else.
  static int sheetsOf(int fd, std::string_view format) {
    struct stat info {};
    if (format != "application/pdf" || ::fstat(fd, &info) != 0) return 1;
    return std::max(checkPdf(fd, static_cast<std::uint64_t>(info.st_size)).pages, 1);
  }

  // A job whose document did not arrive whole must not print half of it.
  static PrintResult cancelled(http_t* http, const char* queue, int jobId, PrintResult result) {
    cupsCancelJob2(http, queue, jobId, 0);
    return result;
  }

  // Sends the document's bytes; the problem, if any.
  static std::optional<std::string> stream(http_t* http, int fd) {
    std::array<char, 64 * 1024> buffer{};
    std::uint64_t offset = 0;
    for (;;) {
      std::size_t got = 0;
      if (const std::error_code error =
              base::readSomeAt(fd, offset, buffer.data(), buffer.size(), got)) {
        return "cannot be read: " + error.message();
      }
      if (got == 0) return std::nullopt;
      if (cupsWriteRequestData(http, buffer.data(), got) != HTTP_STATUS_CONTINUE) {
        return "the print scheduler stopped taking the file";
      }
      offset += got;
    }
  }

  std::string label_;
  std::string shownName_;
  const JobCreated& created_;
  int jobMinutes_;
  std::string server_;
  std::string queue_;
};

// Makes the document behind `fd` ready by `work` beside the caller and sends
// what it made (the PDF made of it, or the document itself) once it is
// ready; until then the result says it is preparing.
PrintResult sendPrepared(Submission& submission, CupsScheduler& scheduler,
                         DocumentPreparation& preparation, int fd, std::string_view format,
                         Recipe recipe, DocumentPreparation::Work work) {
  // A fax page laid on the queue's paper keeps the size it was sent at.
  const bool laidOut = std::holds_alternative<TiffToPdfRecipe>(recipe);
  DocumentPreparation::Answer answer = preparation.prepare(fd, std::move(recipe), std::move(work));
  if (!answer.finished) return submission.notReady(answer.progress);
  const PreparedDocument& prepared = *answer.finished;
  if (prepared.outcome.failed()) return submission.refuse(prepared.outcome);
  for (const std::string& note : prepared.notes) submission.note(note);
  if (prepared.pdf) {
    return submission.send(scheduler, prepared.pdf.get(), "application/pdf", laidOut,
                           prepared.pages);
  }
  return submission.send(scheduler, fd, format, laidOut, prepared.pages);
}

// A printer's or job's state reason in the words a person at the station
// reads: the common ones spelt out, any other one as its keyword without the
// severity suffix and with blanks for hyphens.
std::string reasonInWords(std::string keyword) {
  for (const char* suffix : {"-error", "-warning", "-report"}) {
    const std::string_view tail(suffix);
    if (keyword.size() > tail.size() &&
        keyword.compare(keyword.size() - tail.size(), tail.size(), tail) == 0) {
      keyword.resize(keyword.size() - tail.size());
      break;
    }
  }
  static const std::pair<const char*, const char*> kWords[] = {
      {"media-empty", "out of paper"},
      {"media-needed", "out of paper"},
      {"media-jam", "paper jam"},
      {"toner-empty", "out of toner"},
      {"marker-supply-empty", "out of ink or toner"},
      {"door-open", "a door is open"},
      {"cover-open", "a cover is open"},
      {"offline", "the printer is off line"},
      {"paused", "the queue is stopped"},
      {"shutdown", "the printer is shut down"},
      {"job-hold-until-specified", "held until a given time"},
      {"job-held-by-user", "held by a person"},
      {"job-completed-with-errors", "completed with errors"},
      {"document-password", "the document needs a password"},
      {"document-format", "the document is damaged"},
      {"document-unprintable", "the document cannot be printed"},
      {"aborted-by-system", "aborted by the print system"},
      {"job-aborted-by-system", "aborted by the print system"},
      {"job-canceled-after-timeout", "its time limit ran out"},
  };
  for (const auto& [reason, words] : kWords) {
    if (keyword == reason) return words;
  }
  for (char& c : keyword) {
    if (c == '-') c = ' ';
  }
  return keyword;
}

// The reasons of a keyword list in words, joined by ", ", leaving out those
// that say nothing ("none") and those that only describe the job's state.
std::string reasonsInWords(ipp_attribute_t* reasons, std::initializer_list<std::string_view> skip) {
  std::string words;
  const int count = reasons != nullptr ? ippGetCount(reasons) : 0;
  for (int i = 0; i < count; ++i) {
    const char* keyword = ippGetString(reasons, i, nullptr);
    if (keyword == nullptr || std::strcmp(keyword, "none") == 0) continue;
    bool skipped = false;
    for (const std::string_view quiet : skip) skipped = skipped || quiet == keyword;
    if (skipped) continue;
    const std::string word = escapeForLog(reasonInWords(keyword));
    if (words.find(word) != std::string::npos) continue;
    if (!words.empty()) words += ", ";
    words += word;
  }
  return words;
}

int integerOf(ipp_t* response, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_INTEGER);
  return attribute != nullptr ? ippGetInteger(attribute, 0) : 0;
}

std::string minutesText(int minutes) {
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

int cancelAfter(ipp_t* response) { return integerOf(response, "job-cancel-after"); }

// Whether the job was cancelled once its job-cancel-after had passed.
bool ranOutOfTime(ipp_t* response) {
  const int limit = cancelAfter(response);
  const int started = integerOf(response, "time-at-processing");
  const int ended = integerOf(response, "time-at-completed");
  return limit > 0 && started > 0 && ended - started >= limit;
}

std::string printerReasonsInWords(ipp_attribute_t* reasons, ipp_attribute_t* message) {
  std::string words = reasonsInWords(reasons, {});
  const char* text = message != nullptr ? ippGetString(message, 0, nullptr) : nullptr;
  if (text != nullptr && text[0] != '\0') {
    if (!words.empty()) words += ": ";
    words += escapeForLog(text);
  }
  return words.empty() ? "the printer is stopped" : words;
}

std::string jobReasonsInWords(ipp_attribute_t* reasons) {
  return reasonsInWords(reasons, {"job-printing", "processing-to-stop-point", "job-queued",
                                  "job-incoming", "job-canceled-by-user",
                                  "job-completed-successfully", "printer-stopped", "job-stopped"});
}

}  // namespace

std::string jobNameFor(std::string_view title) {
  std::string name;
  std::size_t i = 0;
  while (i < title.size()) {
    const std::size_t length = utf8CharacterLength(title.substr(i));
    std::string piece;
    if (length == 0) {
      piece = "?";
      i += 1;
    } else if (length == 2 && static_cast<unsigned char>(title[i]) == 0xC2 &&
               static_cast<unsigned char>(title[i + 1]) < 0xA0) {
      // The C1 control characters (U+0080 to U+009F) are escaped like the
      // C0 ones.
      std::array<char, 8> hex{};
      std::snprintf(hex.data(), hex.size(), "\\u%04X", static_cast<unsigned char>(title[i + 1]));
      piece = hex.data();
      i += 2;
    } else {
      piece = escapeForLog(title.substr(i, length));
      i += length;
    }
    // Each character goes in whole, escape and all, or not at all.
    if (name.size() + piece.size() > kMaxJobNameBytes) break;
    name += piece;
  }
  return name;
}

namespace {

// The limits of a printer made without any: the defaults, which never change.
const PrintoutLimits& defaultPrintoutLimits() {
  static const PrintoutLimits limits;
  return limits;
}

}  // namespace

CupsFilePrinter::CupsFilePrinter(std::filesystem::path scratchFolder)
    : CupsFilePrinter(defaultPrintoutLimits(), std::move(scratchFolder)) {}

CupsFilePrinter::CupsFilePrinter(const PrintoutLimits& limits, std::filesystem::path scratchFolder,
                                 DocumentPreparation::StopRequested stopRequested)
    : limits_(limits),
      scratchFolder_(std::move(scratchFolder)),
      scheduler_(std::make_unique<CupsScheduler>()),
      preparation_(std::move(stopRequested)) {}

CupsFilePrinter::CupsFilePrinter(const PrintoutLimits& limits, TextTypesetter& typesetter,
                                 std::filesystem::path scratchFolder,
                                 DocumentPreparation::StopRequested stopRequested)
    : CupsFilePrinter(limits, std::move(scratchFolder), std::move(stopRequested)) {
  typesetter_ = &typesetter;
}

CupsFilePrinter::~CupsFilePrinter() = default;

PrintResult CupsFilePrinter::printFile(const std::filesystem::path& file,
                                       const std::string& title) {
  return printFileTracked(file, title, {});
}

PrintResult CupsFilePrinter::printFileTracked(const std::filesystem::path& file,
                                              const std::string& title, const JobCreated& created) {
  return print(file, title, created, false);
}

PrintResult CupsFilePrinter::printSentFile(const std::filesystem::path& file,
                                           const std::string& title, const JobCreated& created) {
  return print(file, title, created, true);
}

PrintResult CupsFilePrinter::print(const std::filesystem::path& file, const std::string& title,
                                   const JobCreated& created, bool sent) {
  const std::string shownName = title.empty() ? file.filename().string() : title;
  Submission submission(escapeForLog(shownName), shownName, created, limits_.jobMinutes);

  std::error_code opened;
  const base::UniqueFd fd = base::openFile(file, O_RDONLY | O_NOCTTY, opened);
  if (opened)
    return submission.refuse(base::Outcome::transient("cannot be read: " + opened.message()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return submission.refuse(base::Outcome::transient("cannot be read: " + errorText(errno)));
  if (!S_ISREG(info.st_mode))
    return submission.refuse(base::Outcome::permanent("not an ordinary file"));
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size == 0) return submission.refuse(base::Outcome::permanent("empty file"));
  if (size > kMaxPrintFileBytes) {
    return submission.refuse(base::Outcome::permanent(
        "larger than the " + megabytes(kMaxPrintFileBytes) + " limit for printing"));
  }

  std::string head;
  if (const std::error_code error = base::readUpTo(fd.get(), 0, kSniffBytes, head)) {
    return submission.refuse(base::Outcome::transient("cannot be read: " + error.message()));
  }
  DocumentKind kind = sniffDocument(head, head.size() == size);
  // Text in a one-byte charset is text as well where the station decodes it
  // itself; the print filters would take it for UTF-8.
  const bool laysOutText = sent && typesetter_ != nullptr;
  if (kind == DocumentKind::Unknown && laysOutText && isEightBitText(head))
    kind = DocumentKind::Text;
  if (kind == DocumentKind::Unknown) {
    return submission.refuse(base::Outcome::permanent(
        "not a printable document (PDF, PostScript, TIFF, PNG, JPEG or plain text)"));
  }
  const int pageCap = sent ? limits_.documentPages : 0;
  if (sent && kind == DocumentKind::PostScript && !limits_.postScript) {
    return submission.refuse(base::Outcome::permanent(
        "PostScript is a program, not a document, and is not sent to the printer "
        "(PostScript=print in [Printout] allows it)"));
  }
  const std::filesystem::path folder =
      scratchFolder_.empty() ? temporaryDirectory() : scratchFolder_;
  // What takes long (a PDF of thousands of pages opened, a long text laid
  // out, a fax of many pages converted) is done beside the caller.
  // A page far larger than the queue's paper is refused before it goes out.
  if (sent && kind == DocumentKind::Pdf) {
    const std::optional<PaperSize> paper = largestPaper(*scheduler_);
    return sendPrepared(submission, *scheduler_, preparation_, fd.get(), mimeTypeOf(kind),
                        PdfCheckRecipe{.pages = pageCap, .largestPaper = paper},
                        pdfCheckWork(pageCap, paper));
  }
  if (laysOutText && kind == DocumentKind::Text) {
    return sendPrepared(submission, *scheduler_, preparation_, fd.get(), mimeTypeOf(kind),
                        TextLayoutRecipe{.pages = pageCap, .title = shownName},
                        textLayoutWork(*typesetter_, folder, pageCap, shownName));
  }
  if (kind != DocumentKind::Tiff) return submission.send(*scheduler_, fd.get(), mimeTypeOf(kind));

  // A fax page comes out at the size it was sent, on the queue's own paper,
  // so the queue is asked for its paper first.
  const TiffToPdfRecipe recipe{
      .sheet = defaultSheet(*scheduler_),
      .limits = {.pages = pageCap > 0 ? static_cast<std::size_t>(pageCap) : kMaxTiffPages}};
  return sendPrepared(submission, *scheduler_, preparation_, fd.get(), mimeTypeOf(kind), recipe,
                      tiffConversionWork(folder, recipe.sheet, recipe.limits));
}

JobFate CupsFilePrinter::fateOf(const PrintJob& job) {
  switch (progressOf(job).stage) {
    case JobProgress::Stage::Unknown:
      return JobFate::Unknown;
    case JobProgress::Stage::Lost:
    case JobProgress::Stage::Canceled:
    case JobProgress::Stage::TimedOut:
    case JobProgress::Stage::Aborted:
      return JobFate::Lost;
    default:
      return JobFate::Received;
  }
}

JobProgress CupsFilePrinter::progressOf(const PrintJob& job) {
  using Stage = JobProgress::Stage;
  std::string server;
  http_t* http = scheduler_->connection(server);
  if (!http) return {.stage = Stage::Unknown};

  const std::string jobUri = "ipp://localhost/jobs/" + std::to_string(job.jobId);
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const wanted[] = {"job-state",
                                       "job-state-reasons",
                                       "job-printer-uri",
                                       "job-impressions-completed",
                                       "job-originating-user-name",
                                       "job-printer-state-reasons",
                                       "job-printer-state-message",
                                       "job-cancel-after",
                                       "job-k-octets",
                                       "time-at-processing",
                                       "time-at-completed"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(wanted)), nullptr, wanted);
  std::unique_ptr<ipp_t, decltype(&ippDelete)> response(cupsDoRequest(http, request, "/"),
                                                        ippDelete);
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return {.stage = Stage::Lost};
  if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    // The next question goes over a new connection.
    scheduler_->drop();
    return {.stage = Stage::Unknown};
  }

  // Job numbers are the scheduler's own: one of another queue is not ours.
  ipp_attribute_t* printer = ippFindAttribute(response.get(), "job-printer-uri", IPP_TAG_URI);
  const std::string printerUri = printer != nullptr ? ippGetString(printer, 0, nullptr) : "";
  const std::string queueSuffix = "/printers/" + job.queue.substr(0, job.queue.find('/'));
  if (printerUri.size() < queueSuffix.size() ||
      printerUri.compare(printerUri.size() - queueSuffix.size(), queueSuffix.size(), queueSuffix) !=
          0) {
    return {.stage = Stage::Lost};
  }
  ipp_attribute_t* stateAttribute = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  if (stateAttribute == nullptr) return {.stage = Stage::Unknown};
  const auto state = static_cast<ipp_jstate_t>(ippGetInteger(stateAttribute, 0));
  ipp_attribute_t* reasons = ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_KEYWORD);
  const auto hasReason = [reasons](const char* reason) {
    return reasons != nullptr && ippContainsString(reasons, reason) != 0;
  };
  ipp_attribute_t* impressions =
      ippFindAttribute(response.get(), "job-impressions-completed", IPP_TAG_INTEGER);
  const int pagesOut = impressions != nullptr ? ippGetInteger(impressions, 0) : 0;
  const std::string printerReasons = printerReasonsInWords(
      ippFindAttribute(response.get(), "job-printer-state-reasons", IPP_TAG_KEYWORD),
      ippFindAttribute(response.get(), "job-printer-state-message", IPP_TAG_TEXT));
  const std::string jobReasons = jobReasonsInWords(reasons);

  switch (state) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_PROCESSING:
      // A job queued on a stopped printer goes nowhere until someone acts.
      if (hasReason("printer-stopped") || hasReason("printer-stopped-partly")) {
        return {.stage = Stage::Waiting, .reasons = printerReasons};
      }
      return {.stage = Stage::Underway, .pagesOut = pagesOut};
    case IPP_JSTATE_HELD:
      if (hasReason("job-incoming")) {
        // Its document never arrived whole: it must not print half of it later.
        cupsCancelJob2(http, job.queue.c_str(), job.jobId, 0);
        return {.stage = Stage::Lost};
      }
      return {.stage = Stage::Waiting, .reasons = jobReasons.empty() ? "held" : jobReasons};
    case IPP_JSTATE_STOPPED:
      return {.stage = Stage::Waiting, .pagesOut = pagesOut, .reasons = printerReasons};
    case IPP_JSTATE_CANCELED: {
      // The scheduler gives a job it cancelled at its time limit the same
      // reason as one its owner cancelled; the time it ran tells them apart.
      if (ranOutOfTime(response.get())) {
        return {.stage = Stage::TimedOut,
                .pagesOut = pagesOut,
                .reasons = "it ran longer than its limit of " +
                           minutesText(cancelAfter(response.get()) / 60) +
                           " (JobMinutes in [Printout])"};
      }
      // A job cancelled before its document arrived printed nothing, and
      // nobody chose not to have that document: the station gives up the
      // jobs it could not note itself. It is printed again, never counted
      // as a person's cancel. The scheduler forgets how many documents a
      // cancelled job had, but keeps their size (never 0 for a document,
      // since an empty file is not sent).
      if (ipp_attribute_t* size = ippFindAttribute(response.get(), "job-k-octets", IPP_TAG_INTEGER);
          size != nullptr && ippGetInteger(size, 0) == 0 && pagesOut == 0) {
        return {.stage = Stage::Lost};
      }
      if (hasReason("job-canceled-by-operator")) {
        return {.stage = Stage::Canceled, .pagesOut = pagesOut, .canceledBy = "an operator"};
      }
      if (hasReason("job-canceled-at-device")) {
        return {
            .stage = Stage::Canceled, .pagesOut = pagesOut, .canceledBy = "the printer's panel"};
      }
      ipp_attribute_t* owner =
          ippFindAttribute(response.get(), "job-originating-user-name", IPP_TAG_NAME);
      const std::string ownerName = owner != nullptr ? ippGetString(owner, 0, nullptr) : "";
      return {.stage = Stage::Canceled,
              .pagesOut = pagesOut,
              .canceledBy = ownerName.empty() ? "its owner" : "its owner " + ownerName};
    }
    case IPP_JSTATE_ABORTED:
      return {.stage = Stage::Aborted, .pagesOut = pagesOut, .reasons = jobReasons};
    case IPP_JSTATE_COMPLETED:
      if (hasReason("job-completed-with-errors") || hasReason("document-format-error") ||
          hasReason("document-unprintable-error") || hasReason("document-password-error")) {
        return {.stage = Stage::CompletedWithErrors, .pagesOut = pagesOut, .reasons = jobReasons};
      }
      return {.stage = Stage::Completed, .pagesOut = pagesOut};
  }
  return {.stage = Stage::Unknown};
}

}  // namespace trevasse::platform
