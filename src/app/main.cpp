// Trevasse: the unattended mail-and-fax print station. The program takes no
// command line beyond --help and --version; it reads Trevasse.ini from its
// settings folder and runs the main window until it is closed or told to
// stop by a signal.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QSessionManager>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/QtMessageBoxes.h"
#include "app/ShutdownSignals.h"
#include "app/Station.h"
#include "mailstore/Profiles.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RuntimeFolder.h"
#include "platform/SingleStation.h"

using namespace trevasse;

namespace {

// The station holds the mail password and handles mail from anyone: a core
// file would put both on disk for whoever can read it, so it writes none.
void refuseCoreDumps() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

constexpr std::string_view kHelp =
    "Usage: trevasse [--help | --version]\n"
    "\n"
    "The unattended mail-and-fax print station. It reads Trevasse.ini and\n"
    "profiles.ini from $XDG_CONFIG_HOME/trevasse (~/.config/trevasse), polls the\n"
    "mailbox of the profile, prints faxes (and other mail when asked to),\n"
    "forwards copies and marks what it handled as read, until its window is\n"
    "closed or it gets SIGTERM or SIGINT. Each handled message, print job and\n"
    "sent copy is one line on standard error.\n"
    "\n"
    "Environment:\n"
    "  QT_QPA_PLATFORM=offscreen  run without a display\n"
    "  TREVASSE_UNATTENDED=1      no message box waits for an answer: a fatal one\n"
    "                             ends the program with status 1, any other is\n"
    "                             logged and passed\n";

// --help and --version answer and end the program; anything else on the
// command line is refused, since no option may change how an unattended
// station behaves. Gives the exit status, or nothing when the station is to
// start.
std::optional<int> answerCommandLine(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view argument = argv[1];
  if (argc == 2 && argument == "--version") {
    std::fputs("trevasse " TREVASSE_VERSION "\n", stdout);
    return 0;
  }
  if (argc == 2 && argument == "--help") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  std::string given;
  for (int i = 1; i < argc; ++i) given += (i > 1 ? " " : "") + std::string(argv[i]);
  platform::logLine("start: \"" + given +
                    "\": unknown command line (the station takes none but --help or --version)");
  return 2;
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// What Qt said while the application started: the reason, should it fail.
std::vector<std::pair<QtMsgType, QString>> startUpMessages;

// Qt ends the program with a long text that blames the installation when no
// display can be opened. While the application starts up, its messages are
// kept, and such an end becomes one line that says what is missing.
void keepStartUpMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    startUpMessages.emplace_back(type, message);
    return;
  }
  const QString reason = startUpMessages.empty() ? message : startUpMessages.front().second;
  platform::logLine("start: no display can be opened (" + reason.toStdString() +
                    "); to run without one, set QT_QPA_PLATFORM=offscreen");
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  refuseCoreDumps();
  if (const std::optional<int> answered = answerCommandLine(argc, argv)) return *answered;
  if (!isSet("QT_QPA_PLATFORM") && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
    platform::logLine(
        "start: no display can be opened (neither DISPLAY nor WAYLAND_DISPLAY is set); to run "
        "without one, set QT_QPA_PLATFORM=offscreen");
    return 1;
  }
  if (const base::Outcome provided = platform::provideRuntimeFolder(); provided.failed()) {
    platform::logLine(provided.reason());
  }
  // Not even Qt's own options (a style, a window geometry) may change how the
  // station looks or behaves, so Qt sees no arguments.
  int qtArgumentCount = 1;
  const QtMessageHandler earlierHandler = qInstallMessageHandler(keepStartUpMessage);
  QApplication application(qtArgumentCount, argv);
  qInstallMessageHandler(earlierHandler);
  // What Qt said on a start-up that went well is said as usual.
  for (const auto& [type, message] : startUpMessages) {
    if (earlierHandler != nullptr) {
      earlierHandler(type, QMessageLogContext(), message);
    } else {
      std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
  }
  startUpMessages.clear();
  QApplication::setApplicationName(QStringLiteral("trevasse"));
  QApplication::setDesktopFileName(QStringLiteral("trevasse"));

  app::QtMessageBoxes boxes;
  platform::SingleStation only;
  if (const base::Outcome claimed = platform::SingleStation::claim(platform::dataDirectory(), only);
      claimed.failed()) {
    boxes.fatal(claimed.reason());
  }
  app::Station station(boxes);
  app::MainWindow& window = station.window();
  const std::string settingsPath = station.settingsFile().string();
  window.setUnloadedHandler([&settingsPath, &station] {
    platform::logLine("stop: " + settingsPath +
                      (station.settingsWritten()
                           ? ": settings written"
                           : ": settings not written: the file could not be replaced"));
    QCoreApplication::exit(0);
  });

  // A signal that comes from here on, even during the load, is kept until
  // the window is ready to close.
  // A box or dialog that is open then is closed as if cancelled, so that the
  // request never waits for someone to answer it.
  app::ShutdownSignals signals(
      [&window] {
        window.requestShutdown();
        app::closeOpenBox();
      },
      [&window] { window.reloadSettings(); });
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &window,
                   [&window](QSessionManager&) { window.requestShutdown(); });
  // Should Qt end the event loop by itself, the settings are still written.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &window,
                   [&window, &boxes] { app::runGuarded(boxes, [&window] { window.unload(); }); });

  app::runGuarded(boxes, [&window] { window.load(); });
  // The profiles are read at the first log-on, which follows at once; what
  // their file holds that the log-on takes otherwise is told here, beside
  // what the load told of Trevasse.ini.
  for (const platform::IniFinding& finding :
       mailstore::checkProfilesFile(station.settingsFile().parent_path())) {
    platform::logLine(finding.text());
  }
  window.show();
  platform::logLine("start: " + settingsPath + ": settings read");
  return QApplication::exec();
}
