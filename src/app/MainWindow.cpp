#include "app/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/AboutDialog.h"
#include "app/Appearance.h"
#include "app/IntervalDialog.h"
#include "app/LeadingNumber.h"
#include "app/QtMessageBoxes.h"
#include "model/MessagingError.h"
#include "platform/FailureLog.h"
#include "platform/Log.h"
#include "platform/TextUtil.h"

namespace trevasse::app {
namespace {

constexpr const char* kForwardDesignCaption = "&Forwart to";
constexpr const char* kForwardPrefix = "Forward to ";
constexpr int kDesignInterval = 4000;

// A stored "True" or "False", in any letter case, sets the item; any other
// value, or none, leaves it as it is.
void applyOption(const std::optional<std::string>& value, platform::MenuItem& item) {
  if (!value) return;
  const std::string upper = platform::upperCase(*value);
  if (upper == "TRUE") item.setChecked(true);
  if (upper == "FALSE") item.setChecked(false);
}

// The line that ends an outage of the mail store: "imap: office: connected
// again" (the failure log adds how long it lasted).
std::string recoveryLine(const std::string& failure) {
  const std::string head = platform::failureHead(failure);
  return head + (head.starts_with("imap") ? ": connected again" : ": working again");
}

std::string trueOrFalse(const platform::MenuItem& item) {
  return item.checked() ? "True" : "False";
}

QLabel* label(QWidget& area, const char* name, const char* caption, QRect place) {
  auto* widget = new QLabel(QString::fromLatin1(caption), &area);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  widget->setGeometry(place);
  return widget;
}

QLineEdit* lockedField(QWidget& area, const char* name, QRect place) {
  auto* field = new QLineEdit(&area);
  field->setObjectName(QString::fromLatin1(name));
  field->setReadOnly(true);
  QPalette palette = field->palette();
  palette.setColor(QPalette::Base, fieldGrey());
  field->setPalette(palette);
  field->setGeometry(place);
  return field;
}

QAction* optionItem(QMenu& menu, const char* name, const char* caption) {
  QAction* item = menu.addAction(QString::fromLatin1(caption));
  item->setObjectName(QString::fromLatin1(name));
  item->setCheckable(true);
  return item;
}

QAction* commandItem(QMenu& menu, const char* name, const char* caption) {
  QAction* item = menu.addAction(QString::fromLatin1(caption));
  item->setObjectName(QString::fromLatin1(name));
  return item;
}

}  // namespace

struct MainWindow::Widgets {
  QStatusBar* statusBar = nullptr;
  QLabel* summary = nullptr;
  QTimer* timer = nullptr;
  QAction* exit = nullptr;
  QAction* forward = nullptr;
  QAction* print = nullptr;
  QAction* printAllMail = nullptr;
  QAction* setTimer = nullptr;
  QAction* setTarget = nullptr;
  QAction* about = nullptr;
  QLineEdit* from = nullptr;
  QLineEdit* subject = nullptr;
  QLineEdit* received = nullptr;
  QLineEdit* sent = nullptr;
  QLineEdit* messageType = nullptr;
};

class MainWindow::Busy {
 public:
  explicit Busy(MainWindow& window) : window_(window) { ++window_.busy_; }
  ~Busy() {
    --window_.busy_;
    window_.closeWhenIdle();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  MainWindow& window_;
};

std::unique_ptr<MainWindow::Widgets> MainWindow::build(MainWindow& window) {
  auto w = std::make_unique<Widgets>();
  window.setObjectName(QStringLiteral("frmTrevasse"));
  window.setWindowTitle(QStringLiteral("Trevasse"));
  window.setWindowIcon(trevasseIcon());
  window.setFont(sansFont(8.25));
  // A fixed frame with a minimise button and a close box, but no maximise
  // button; the fixed size below keeps it from being resized.
  window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                        Qt::WindowCloseButtonHint);

  QMenuBar* bar = window.menuBar();
  QMenu* file = bar->addMenu(QStringLiteral("&File"));
  file->setObjectName(QStringLiteral("mnuFile"));
  w->exit = commandItem(*file, "mnuExit", "&Exit");

  QMenu* options = bar->addMenu(QStringLiteral("&Options"));
  options->setObjectName(QStringLiteral("mnuOptions"));
  w->forward = optionItem(*options, "mnuFoward", kForwardDesignCaption);
  w->forward->setEnabled(false);
  w->print = optionItem(*options, "mnuPrint", "&Print");
  w->printAllMail = optionItem(*options, "mnuPrintAllMail", "Proceed &with all mail");
  options->addSeparator()->setObjectName(QStringLiteral("mnuSeperator"));
  w->setTimer = commandItem(*options, "mnuTimer", "&Set timer");
  w->setTarget = commandItem(*options, "mnuTarget", "Set &Target");

  w->about = bar->addAction(QStringLiteral("&About"));
  w->about->setObjectName(QStringLiteral("mnuAbout"));

  // The client area above the status bar; every place is in twips.
  auto* area = new QWidget(&window);
  area->setObjectName(QStringLiteral("clientArea"));
  area->setFixedSize(twipsSize(window, 6690, 2280));
  window.setCentralWidget(area);

  QLabel* heading =
      label(*area, "lblPrinted", "Last result :", twipsRect(window, 120, 120, 1335, 255));
  heading->setFont(sansFont(8.25, true));

  auto* rule = new QFrame(area);
  rule->setObjectName(QStringLiteral("Line1"));
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Plain);
  rule->setLineWidth(1);
  const QRect ruleSpan = twipsRect(window, 0, 360, 6720, 0);
  rule->setGeometry(ruleSpan.x(), ruleSpan.y(), ruleSpan.width(), 1);

  struct Row {
    const char* label;
    const char* caption;
    const char* field;
    QLineEdit** target;
  };
  const Row rows[] = {{"lblFrom", "From :", "txtFrom", &w->from},
                      {"lblSubject", "Subject :", "txtSubject", &w->subject},
                      {"lblReceived", "Time Received :", "txtReceived", &w->received},
                      {"lblSent", "Time Sent :", "txtSent", &w->sent},
                      {"lblMessageType", "Type :", "txtMessageType", &w->messageType}};
  int top = 480;
  for (const Row& row : rows) {
    label(*area, row.label, row.caption, twipsRect(window, 120, top, 1335, 255));
    *row.target = lockedField(*area, row.field, twipsRect(window, 1560, top, 5055, 285));
    top += 360;
  }

  w->statusBar = new QStatusBar(&window);
  w->statusBar->setObjectName(QStringLiteral("stbTrevasse"));
  w->statusBar->setSizeGripEnabled(false);
  w->statusBar->setFixedHeight(twipsSize(window, 0, 255).height());
  window.setStatusBar(w->statusBar);
  // What still stands after the last check stays on the right, whatever the
  // status text on the left says now.
  w->summary = new QLabel(w->statusBar);
  w->summary->setObjectName(QStringLiteral("lblSummary"));
  // The window cannot grow: a long summary is elided (see ElidedSummary), and
  // the status text keeps the rest of the bar.
  w->summary->setMaximumWidth(twipsSize(window, 3900, 0).width());
  w->statusBar->addPermanentWidget(w->summary);

  w->timer = new QTimer(&window);
  w->timer->setObjectName(QStringLiteral("Timer1"));
  w->timer->setInterval(kDesignInterval);

  const QSize client = twipsSize(window, 6690, 2535);
  window.setFixedSize(client.width(), bar->sizeHint().height() + client.height());
  return w;
}

MainWindow::MainWindow(settings::SettingsFile& settingsFile, settings::StationConfig& config,
                       platform::MessageBoxes& boxes, messaging::InboxScannerFactory createScanner)
    : settingsFile_(settingsFile),
      config_(config),
      boxes_(boxes),
      createScanner_(std::move(createScanner)),
      widgets_(build(*this)),
      statusBar_(*widgets_->statusBar),
      summary_(*widgets_->summary,
               nobodyWatches() ? std::make_unique<platform::StatusFile>() : nullptr),
      print_(*widgets_->print),
      printAllMail_(*widgets_->printAllMail),
      forward_(*widgets_->forward) {
  // The option items toggle their own check marks (they are checkable).
  connect(widgets_->exit, &QAction::triggered, this, [this] { close(); });
  connect(widgets_->setTimer, &QAction::triggered, this, [this] {
    runModal([this] {
      IntervalDialog dialog(*this, *widgets_->timer, boxes_);
      dialog.exec();
    });
  });
  connect(widgets_->about, &QAction::triggered, this, [this] {
    runModal([this] {
      AboutDialog dialog(*this);
      dialog.exec();
    });
  });
  connect(widgets_->setTarget, &QAction::triggered, this, [this] {
    runModal([this] {
      if (chooseTargets_) chooseTargets_(scanner_ ? scanner_->session().get() : nullptr);
    });
  });
  connect(widgets_->timer, &QTimer::timeout, this, [this] { onTick(); });
  // An outage of the mail store that lasts is worth a mail to whoever looks
  // after the station; the scanner knows where to send it.
  failures_.onLongOutage([this](const std::string&, const std::string& line,
                                std::chrono::system_clock::time_point began) {
    if (scanner_) scanner_->longOutage(line, began);
  });
}

MainWindow::~MainWindow() = default;

void MainWindow::setTargetSelection(std::function<void(model::Session*)> chooseTargets) {
  chooseTargets_ = std::move(chooseTargets);
}

void MainWindow::setUnloadedHandler(std::function<void()> unloaded) {
  unloaded_ = std::move(unloaded);
}

void MainWindow::load() {
  Busy busy(*this);

  logFindings();
  for (const settings::SettingsKey& key :
       {settings::keys::kName, settings::keys::kPrint, settings::keys::kAllMail,
        settings::keys::kForward, settings::keys::kInterval}) {
    takeStored(key.key);
  }

  const std::optional<std::string> method = settingsFile_.scanMethod();
  if (!method) {
    boxes_.fatal("[Scan] - Method is not specified in the ini file",
                 settings::missingScanKeyReason(settingsFile_, "Method"));
  }
  const std::optional<std::string> param = settingsFile_.scanParam();
  if (!param) {
    boxes_.fatal("[Scan] - Param is not specified in the ini file",
                 settings::missingScanKeyReason(settingsFile_, "Param"));
  }
  config_.scanRule = {.method = *method, .param = *param};
  config_.printout = settings::printoutLimits(settingsFile_);

  centreOnScreen();
  config_.profile = settingsFile_.profile();
  config_.mailPages.sheets = settings::storedMailPages(settingsFile_.mailPages());
  loadedSettings_ = settingsFile_.loaded(heldSettings());

  // The timer runs from here on. The first tick, and with it the log-on,
  // does not wait an interval: it runs as soon as the event loop does, once
  // the window is on screen. That follows the load at once, so the timer's
  // count from here is its count from the first tick.
  widgets_->timer->start();
  loaded_ = true;
  QTimer::singleShot(0, this, [this] { onTick(); });
}

void MainWindow::logFindings() {
  // A typo in the file is taken as the reads take it; each one is a line in
  // the log, so that whoever wrote the file learns what became of it before
  // anything is printed.
  for (const platform::IniFinding& finding :
       settingsFile_.findings({.milliseconds = storedInterval, .otherwise = kDesignInterval})) {
    platform::logLine(finding.text());
  }
}

void MainWindow::takeStored(std::string_view key) {
  if (key == settings::keys::kName.key) {
    const std::optional<std::string> names = settingsFile_.forwardNames();
    if (names && !names->empty()) {
      // The caption shows the names without the quotes that keep a comma
      // inside one of them.
      forward_.setCaption(kForwardPrefix + settings::shownTargets(*names));
      config_.targets = {.names = settings::splitTargets(*names), .chosen = nullptr};
      forward_.setEnabled(true);
    } else {
      config_.targets = {.names = {}, .chosen = nullptr};
      // Read again without names, there is nobody left to forward to.
      if (loaded_) forward_.setEnabled(false);
    }
  } else if (key == settings::keys::kPrint.key) {
    applyOption(settingsFile_.print(), print_);
  } else if (key == settings::keys::kAllMail.key) {
    applyOption(settingsFile_.allMail(), printAllMail_);
  } else if (key == settings::keys::kForward.key) {
    // Applied even when the item stayed disabled: it is then checked, but
    // nothing is forwarded.
    applyOption(settingsFile_.forward(), forward_);
  } else if (key == settings::keys::kInterval.key) {
    if (const std::optional<std::string> interval = settingsFile_.interval()) {
      if (const std::optional<int> milliseconds = storedInterval(*interval)) {
        widgets_->timer->setInterval(*milliseconds);
      }
    }
  }
}

void MainWindow::reloadSettings() {
  if (!loaded_ || !loadedSettings_) return;
  logFindings();
  const std::vector<std::string> edited = settingsFile_.editedSince(*loadedSettings_);
  for (const std::string& key : edited) takeStored(key);
  loadedSettings_ = settingsFile_.reloaded(*loadedSettings_, heldSettings());
  std::string taken;
  for (const std::string& key : edited) taken += (taken.empty() ? "" : ", ") + key;
  platform::logLine("settings: " + settingsFile_.path().string() + ": read again; " +
                    (edited.empty() ? "nothing was edited" : "taken from it: " + taken) +
                    " (the profile and the scan rule are read at the next start)");
}

settings::SettingsFile::Changes MainWindow::heldSettings() const {
  // A positive number is written with a blank in its sign place.
  return settings::SettingsFile::Changes()
      .print(trueOrFalse(print_))
      .allMail(trueOrFalse(printAllMail_))
      .forward(trueOrFalse(forward_))
      .interval(" " + std::to_string(widgets_->timer->interval()))
      .forwardCaption(forward_.caption(), config_.targets.names);
}

void MainWindow::centreOnScreen() {
  const QScreen* display = screen();
  if (display == nullptr) return;
  const QRect whole = display->geometry();
  // Creating the native window first lets a platform that knows its frame
  // in advance count it into the outer size.
  (void)winId();
  const QSize outer = frameGeometry().size();
  move(whole.x() + static_cast<int>(std::lround((whole.width() - outer.width()) / 2.0)),
       whole.y() + static_cast<int>(std::lround((whole.height() - outer.height()) / 2.0)));
}

void MainWindow::onTick() {
  if (ticking_ || !loaded_ || unloadDone_) return;
  ticking_ = true;
  struct TickEnd {
    bool& ticking;
    ~TickEnd() { ticking = false; }
  } tickEnd{ticking_};
  Busy busy(*this);

  runGuarded(boxes_, [this] {
    // The reference is stored only once the construction (the first
    // log-on) has returned; a tick inside it finds ticking_ set and does
    // nothing. A log-on that failed is the scanner's to try again at a
    // later scan.
    if (!scanner_) scanner_ = createScanner_();
    try {
      if (scanner_) scanner_->scan();
      if (scanner_ && !tickFailure_.empty()) {
        failures_.recovered(platform::kMailStorePlace, recoveryLine(tickFailure_));
        tickFailure_.clear();
      }
    } catch (const model::MessagingError& error) {
      // The mail store failed (a dropped connection, a refused send): show
      // it, log it (once, then once an hour), and let the next tick try again.
      status().setText(error.what());
      tickFailure_ = error.what();
      failures_.failed(platform::kMailStorePlace, tickFailure_);
    }
    // The Inbox can tell of arrivals once a log-on has gone through, which
    // may be a later tick than the first.
    if (scanner_ && scanner_->arrivalNotifier() != watchedArrivals_) watchArrivals();
  });
  statusBar_.flush();
}

namespace {

// Deliveries come in bursts (a fax gateway hands over several at once, and a
// Maildir tells of each file by itself): a pushed scan waits until the
// arrivals have been quiet this long, so that one scan takes them all. A
// single notice, such as the one the IMAP server sends once it has gathered
// its own, is scanned for almost at once.
constexpr std::chrono::milliseconds kArrivalQuiet{15};
// The longest a pushed scan waits after the first notice of a burst, so that
// deliveries that keep coming are still scanned for in time.
constexpr std::chrono::milliseconds kArrivalSettleLimit{50};
// How often a pushed scan looks again whether a running tick or an open
// dialog has returned.
constexpr std::chrono::milliseconds kPushRetry{50};

}  // namespace

void MainWindow::watchArrivals() {
  const int descriptor = scanner_ ? scanner_->arrivalNotifier() : -1;
  watchedArrivals_ = descriptor;
  arrivals_ = scanWhenReadable(descriptor, [this] {
    if (scanner_) scanner_->arrivalsSeen();
  });
}

void MainWindow::watchFinishedWork(int descriptor, std::function<void()> seen) {
  finishedWork_ = scanWhenReadable(descriptor, std::move(seen));
}

std::unique_ptr<QSocketNotifier> MainWindow::scanWhenReadable(int descriptor,
                                                              std::function<void()> seen) {
  if (descriptor < 0) return nullptr;
  if (!arrivalSettle_) {
    arrivalSettle_ = std::make_unique<QTimer>();
    arrivalSettle_->setSingleShot(true);
    connect(arrivalSettle_.get(), &QTimer::timeout, this, [this] { pushScan(); });
  }
  auto notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
  connect(notifier.get(), &QSocketNotifier::activated, this, [this, seen = std::move(seen)] {
    seen();
    const auto now = std::chrono::steady_clock::now();
    if (!scanPushed_) {
      scanPushed_ = true;
      firstArrival_ = now;
    }
    // Each notice restarts the quiet wait, up to the limit of the burst.
    const auto left = kArrivalSettleLimit - (now - firstArrival_);
    arrivalSettle_->start(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::clamp<std::chrono::steady_clock::duration>(left, {}, kArrivalQuiet)));
  });
  return notifier;
}

void MainWindow::pushScan() {
  // Never inside a running tick or an open dialog: once they return, the
  // scan runs (see onTick and closeWhenIdle's caller).
  if (ticking_ || busy_ > 0) {
    arrivalSettle_->start(kPushRetry);
    return;
  }
  scanPushed_ = false;
  if (unloadDone_) return;
  // The pushed scan is this interval's tick: the next comes one interval later.
  widgets_->timer->start();
  onTick();
}

void MainWindow::unload() {
  if (unloadDone_) return;
  unloadDone_ = true;
  // No tick may start a new session once the old one is being ended.
  widgets_->timer->stop();

  // Only what was changed in the window goes back, all in one rewrite of the
  // file: whatever the person edited in the file meanwhile, or wrote there
  // in a way the window did not take, stays as it stands. A window whose
  // load never finished took nothing from the file, and writes nothing.
  if (loadedSettings_) {
    for (const std::string& note : settingsFile_.writeChanged(*loadedSettings_, heldSettings())) {
      platform::logLine("stop: " + note);
    }
  }

  arrivals_.reset();
  finishedWork_.reset();
  if (scanner_) {
    try {
      scanner_->unload();
    } catch (const model::MessagingError& error) {
      // The settings are written already and the program ends either way; a
      // log-off the server refused is worth a line, not a stop.
      platform::logLine(error.what());
    }
    scanner_.reset();
  }
  // The chosen targets came from the session that has just ended.
  config_.targets.chosen.reset();

  if (unloaded_) unloaded_();
}

void MainWindow::showHandled(const platform::HandledMessage& message) {
  showFieldText(*widgets_->from, message.from);
  showFieldText(*widgets_->subject, message.subject);
  showFieldText(*widgets_->sent, message.sent);
  showFieldText(*widgets_->received, message.received);
  showFieldText(*widgets_->messageType, message.type);
}

void MainWindow::requestShutdown() {
  shutdownRequested_ = true;
  closeWhenIdle();
}

void MainWindow::closeWhenIdle() {
  if (!shutdownRequested_ || busy_ > 0 || closePosted_ || unloadDone_) return;
  // Posted rather than called: the request may come from inside the load,
  // before the event loop runs, and the close must happen inside it.
  closePosted_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        closePosted_ = false;
        close();
      },
      Qt::QueuedConnection);
}

void MainWindow::runModal(const std::function<void()>& command) {
  Busy busy(*this);
  runGuarded(boxes_, command);
}

bool MainWindow::event(QEvent* event) {
  // Hovering over a menu item sends its (empty) status tip, which would wipe
  // the status bar's text; that text belongs to the scan alone.
  if (event->type() == QEvent::StatusTip) return true;
  return QMainWindow::event(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (busy_ > 0) {
    // A scan or a dialog is still running below us; close once it returns.
    event->ignore();
    requestShutdown();
    return;
  }
  runGuarded(boxes_, [this] { unload(); });
  event->accept();
}

}  // namespace trevasse::app
