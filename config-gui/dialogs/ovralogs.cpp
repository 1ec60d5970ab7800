#include "ovralogs.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "agent/work/agent_work.h"
#include "appsettings.h"
#include "backgroundtask.h"
#include "dialogkeys.h"
#include "keyboardrows.h"
#include "itemdelegate.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ui_ovralogs.h"
#include "windowplacement.h"

namespace {
constexpr int kTailLines = 200;
constexpr qint64 kStep = 20000;
// Bounds the read for files with few line feeds, so a tick stays short.
constexpr qint64 kMaxWindow = 4 * 1024 * 1024;
// Appended lines without line feeds grow the text; past this it is read anew (bounded).
constexpr int kMaxShownChars = 2 * kMaxWindow;

// A log's text as shown: its lines through the one filter for outside text (a log holds
// what others wrote: a request, a camera's answer, another program's lines).
QString shownText(const QString& decoded) {
  return QString::fromStdString(ovrasupport::linesWithoutControlCharacters(decoded.toStdString()));
}

// The log folder is the group's: a log is opened as a shared file (no link followed, no
// pipe waited on), its status from the same descriptor.
bool openLog(QFile& file, const QString& path, struct stat* info) {
  if (path.isEmpty()) return false;
  const int fd = ovrasupport::openSharedFile(QFile::encodeName(path).toStdString(), O_RDONLY, info);
  if (fd < 0) return false;
  if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) return true;
  ::close(fd);
  return false;
}

// A look is given this long: the folder may be on a mount that does not answer.
constexpr int kLookMs = 10000;
int lookMs = kLookMs;
std::function<void()> lookGate;
// A folder of more logs than this lists the first ones found.
constexpr int kMaxListed = 1000;
}  // namespace

// What a look at the log folder is asked (filled on the window's thread) and what it found
// (filled on the look's own thread, bounded in time by agentwork::waitWithin).
struct LogLook {
  // Asked.
  QString folder;
  QString name;              // the log to read; "" reads the first one listed
  bool read = false;         // following the log (not paused)
  QString shownPath;         // what the window shows of it
  quint64 shownDevice = 0;
  quint64 shownInode = 0;
  qint64 shownOffset = 0;
  bool shownValid = false;   // false: the tail is read anew
  QByteArray carry;
  // Found.
  bool ended = false;        // false: no answer within the bound (`why` says so)
  std::string why;
  bool folderIsDir = false;
  bool folderReadable = false;
  QStringList names;
  QString readName;          // the log read ("" none)
  QString path;
  bool opened = false;
  quint64 device = 0;
  quint64 inode = 0;
  qint64 offset = 0;         // how far the log is read now
  bool reloaded = false;     // `text` is the whole tail, else what was appended
  QString text;              // decoded and through the filter
  QByteArray carryOut;
};

namespace {

// The look itself: every touch of the folder, off the window's thread.
void lookAt(LogLook& look) {
  const QFileInfo folder(look.folder);
  look.folderIsDir = folder.isDir();
  look.folderReadable = folder.isReadable() && folder.isExecutable();
  if (look.folderIsDir) {
    QDirIterator names(look.folder, {"*beanstalk*log", "*ovra*log"}, QDir::Files);
    while (names.hasNext() && look.names.size() < kMaxListed) {
      names.next();
      look.names << names.fileName();
    }
  }
  look.readName = look.name.isEmpty() ? look.names.value(0) : look.name;
  if (!look.read || look.readName.isEmpty()) return;
  look.path = look.folder + "/" + look.readName;
  QFile file;
  struct stat info {};
  if (!openLog(file, look.path, &info)) return;
  look.opened = true;
  look.device = static_cast<quint64>(info.st_dev);
  look.inode = static_cast<quint64>(info.st_ino);
  const qint64 size = info.st_size;
  const bool sameFile = look.shownValid && look.path == look.shownPath && look.device == look.shownDevice &&
                        look.inode == look.shownInode;
  QByteArray bytes;
  if (!sameFile || size < look.shownOffset || size - look.shownOffset > kMaxWindow) {
    bytes = OvraLogs::readTail(file, size);
    look.reloaded = true;
    look.offset = size;
  } else {
    // Only what was appended is read and laid out: a growing log with long lines would
    // otherwise hold the window's thread at every look.
    look.offset = look.shownOffset;
    if (size > look.shownOffset && file.seek(look.shownOffset)) bytes = file.read(size - look.shownOffset);
    look.offset += bytes.size();
    bytes.replace("\r", QByteArray());
    bytes.prepend(look.carry);
  }
  // Decoded with its size, so a stretch of zero bytes does not end the text.
  const int whole = OvraLogs::wholeUtf8Length(bytes);
  look.carryOut = bytes.mid(whole);
  look.text = shownText(QString::fromUtf8(bytes.constData(), whole));
}

}  // namespace

OvraLogs* OvraLogs::instance() {
  static OvraLogs* logs = new OvraLogs();
  return logs;
}

OvraLogs::OvraLogs(QWidget* parent)
    : QWidget(parent), ui(new Ui::OvraLogs), delegate(new ItemDelegate(this, ItemDelegate::CameraList)) {
  ui->setupUi(this);
  keepWithinScreen(this);
  // A title of its own: the main window carries the product name alone.
  setWindowTitle(QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name) + " Agent Logs");
  setWindowModality(Qt::ApplicationModal);
  DialogKeys::install(this, {ui->pushButtonClose}, ui->pushButtonClose);
  ui->listViewOvraLogs->setModel(&model);
  ui->listViewOvraLogs->setItemDelegate(delegate);
  // Return or Space shows the focused log, as a click does (and marks it the same way).
  chooseRowsByKeyboard(ui->listViewOvraLogs, [this](const QModelIndex& row) {
    for (int r = 0; r < model.rowCount(); ++r) model.setData(model.index(r, 0), r == row.row(), SelectedRole);
    on_listViewOvraLogs_clicked(row);
  });
  // Logs that appear while the window is open (a service's first start) join the list,
  // and the chosen one is followed.
  timer.setInterval(1000);
  connect(&timer, &QTimer::timeout, this, &OvraLogs::onTimeOut);
  connect(ui->textEditOvraLogs->verticalScrollBar(), &QScrollBar::sliderMoved, this, &OvraLogs::onSliderMoved);
  ui->textEditOvraLogs->setFont(fixedWidthFont());
  ui->labelStatus->hide();
  // Appends are edits of the document: nothing to undo in a log.
  ui->textEditOvraLogs->document()->setUndoRedoEnabled(false);
  paused = false;
}

OvraLogs::~OvraLogs() { delete ui; }

namespace {
// Whether narrow and wide glyphs advance alike. Fonts of one width are not always marked
// so (fontconfig leaves some unmarked), so what is drawn is measured, not the mark.
bool ofOneWidth(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QLatin1Char('M'));
  for (const QChar c : QStringLiteral("iWl.m0 ")) {
    if (metrics.horizontalAdvance(c) != width) return false;
  }
  return width > 0;
}
}  // namespace

QFont OvraLogs::fixedWidthFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (ofOneWidth(font)) return font;
  // Platforms without a theme answer with a proportional font; ask fontconfig instead.
  font.setFamily("monospace");
  font.setStyleHint(QFont::TypeWriter);
  if (ofOneWidth(font)) return font;
  // Even "monospace" may name a proportional font: take the first family of one width,
  // those marked fixed first (only measured here, at the window's construction).
  const QFontDatabase database;
  QStringList families = database.families();
  std::stable_partition(families.begin(), families.end(),
                        [&database](const QString& family) { return database.isFixedPitch(family); });
  for (const QString& family : families) {
    QFont candidate = font;
    candidate.setFamily(family);
    if (ofOneWidth(candidate)) return candidate;
  }
  return font;
}

QString OvraLogs::logFolder() {
  return QString::fromStdString(ovrasupport::install_folder(ovrasupport::InstallFolder::Log));
}

void OvraLogs::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Opened anew: following, from the first log listed.
  paused = false;
  ui->pushButtonPause->setText(tr("Pause"));
  model.clear();
  currentName.clear();
  clearShown();
  setStatus(QString());
  dropPendingAnswers();
  firstLook = true;
  look();
  timer.start();
}

void OvraLogs::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  timer.stop();
  dropPendingAnswers();
}

void OvraLogs::dropPendingAnswers() {
  ++lookGeneration;
  lookAgain = false;
}

void OvraLogs::setLookGateForTesting(std::function<void()> gate, int boundMs) {
  lookGate = std::move(gate);
  lookMs = boundMs > 0 ? boundMs : kLookMs;
}

void OvraLogs::look() {
  if (!isVisible()) return;
  if (looking) {
    lookAgain = true;
    return;
  }
  auto asked = std::make_shared<LogLook>();
  asked->folder = QDir(logFolder()).absolutePath();
  asked->name = currentName;
  asked->read = !paused;
  asked->shownPath = shownPath;
  asked->shownDevice = shownDevice;
  asked->shownInode = shownInode;
  asked->shownOffset = shownOffset;
  // Text changed in the window (typed into) is replaced by the file's.
  asked->shownValid = shownValid && !ui->textEditOvraLogs->document()->isModified();
  asked->carry = carry;
  looking = true;
  lookAgain = false;
  const quint64 generation = lookGeneration;
  const std::function<void()> gate = lookGate;
  const int boundMs = lookMs;
  runInBackground<std::shared_ptr<LogLook>>(
      this,
      [asked, gate, boundMs]() {
        // The look owns what it touches: it may end after the wait gave up on it.
        auto inside = std::make_shared<LogLook>(*asked);
        auto answer = std::make_shared<LogLook>(*asked);
        if (agentwork::waitWithin(
                "log-look", boundMs,
                [inside, gate] {
                  if (gate) gate();
                  lookAt(*inside);
                },
                answer->why)) {
          *answer = *inside;
          answer->ended = true;
        }
        return answer;
      },
      [this, generation](std::shared_ptr<LogLook> answer) {
        looking = false;
        ++endedLooks;
        if (generation == lookGeneration) takeLook(*answer);
        if (lookAgain) look();
      });
}

void OvraLogs::takeLook(const LogLook& answer) {
  if (!answer.ended) {
    // What is shown stays, said to be possibly out of date; the next look tries again.
    setStatus(tr("The log folder %1 did not answer (%2): the list and the log shown may be out of date.")
                  .arg(QDir::toNativeSeparators(answer.folder), QString::fromStdString(answer.why)));
    return;
  }
  setStatus(QString());
  if (firstLook) {
    firstLook = false;
    if (!answer.folderIsDir) qDebug().noquote() << answer.folder << "directory not exists.";
    fillList(answer.names, answer.readName);
    currentName = answer.readName;
  } else {
    takeNames(answer.names);
  }
  if (answer.names.isEmpty() && currentName.isEmpty()) {
    showNoFiles(answer);
    return;
  }
  if (answer.read && !paused && answer.readName == currentName) takeText(answer);
}

QStringList OvraLogs::listedNames() const {
  QStringList names;
  for (int i = 0; i < model.rowCount(); ++i) names << model.index(i, 0).data(NameRole).toString();
  return names;
}

void OvraLogs::fillList(const QStringList& names, const QString& selected) {
  const QString keyboardOn = chosenRow(ui->listViewOvraLogs).data(NameRole).toString();
  model.clear();
  for (int i = 0; i < names.size(); ++i) {
    auto* item = new QStandardItem();
    item->setData(names[i], NameRole);
    item->setData(names[i] == selected, SelectedRole);
    item->setData(names[i], Qt::ToolTipRole);
    model.setItem(i, 0, item);
  }
  // The list is filled anew when the folder changes, and the first time after the window
  // opened with the list focused: the keyboard stays on its log (else on the one shown), so
  // a focused list always has a focused row.
  int row = names.indexOf(keyboardOn);
  if (row < 0) row = names.indexOf(selected);
  if (row >= 0) chooseRow(ui->listViewOvraLogs, model.index(row, 0));
}

void OvraLogs::takeNames(const QStringList& names) {
  QStringList now = names, before = listedNames();
  now.sort();
  before.sort();
  if (now == before) return;
  if (currentName.isEmpty()) {
    // Nothing was on show: the first log found is (the look read it), as when the window opened.
    fillList(names, names.value(0));
    currentName = names.value(0);
    return;
  }
  // The file on show stays chosen (and shown, also when its name went away).
  fillList(names, currentName);
}

void OvraLogs::showNoFiles(const LogLook& answer) {
  // Names the folder read, so an empty window is not taken for empty logs.
  QString text = tr("No log files in %1").arg(QDir::toNativeSeparators(answer.folder));
  if (!answer.folderIsDir) {
    text += tr(": the folder does not exist.");
  } else if (!answer.folderReadable) {
    text += tr(": the folder may not be read by this user.");
  } else {
    text += ".";
  }
  // Said once: each look finds the same.
  if (shownPath.isEmpty() && ui->textEditOvraLogs->toPlainText() == text) return;
  clearShown();
  ui->textEditOvraLogs->setPlainText(text);
}

QString OvraLogs::statusText() const { return ui->labelStatus->text(); }

void OvraLogs::setStatus(const QString& text) {
  if (ui->labelStatus->text() == text) return;
  ui->labelStatus->setText(text);
  // A line of its own above the buttons, there only while it says something.
  ui->labelStatus->setVisible(!text.isEmpty());
}

QByteArray OvraLogs::readTail(const QString& path) {
  QFile file;
  struct stat info {};
  if (!openLog(file, path, &info)) return QByteArray();
  return readTail(file, info.st_size);
}

QByteArray OvraLogs::readTail(QFile& file, qint64 size) {
  if (size <= 0) return QByteArray();

  // The window grows from the end in 20000-byte steps until it holds more than 200 line
  // feeds (the one before the first shown line tells where that line starts) or the
  // whole file; only the part not read yet is read on each step.
  QByteArray window;
  int count = 0;
  while (count <= kTailLines && window.size() < size && window.size() < kMaxWindow) {
    const qint64 length = qMin(qMin(qint64(window.size()) + kStep, size), kMaxWindow);
    const qint64 more = length - window.size();
    if (!file.seek(size - length)) break;
    const QByteArray chunk = file.read(more);
    if (chunk.size() != more) break;
    count += chunk.count('\n');
    window.prepend(chunk);
  }
  int start = 0;
  while (count > kTailLines) {
    start = window.indexOf('\n', start) + 1;
    --count;
  }
  window.remove(0, start);
  window.replace("\r", QByteArray());
  return window;
}

void OvraLogs::clearShown() {
  if (!shownPath.isEmpty() || !ui->textEditOvraLogs->document()->isEmpty()) {
    ui->textEditOvraLogs->clear();
  }
  shownPath.clear();
  shownDevice = shownInode = 0;
  shownOffset = 0;
  shownValid = false;
  carry.clear();
  shown = Folder();
}

int OvraLogs::wholeUtf8Length(const QByteArray& bytes) {
  const int n = bytes.size();
  for (int back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;   // a continuation byte: its lead is further back
    const int length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

void OvraLogs::takeText(const LogLook& answer) {
  if (!answer.opened) {
    // Gone (or never a log one may read): nothing to follow.
    if (model.rowCount() == 0) {
      showNoFiles(answer);
    } else {
      clearShown();
    }
    return;
  }
  if (answer.reloaded) {
    shown = Folder();
    // Plain text, so a log line that looks like markup is shown as it stands.
    ui->textEditOvraLogs->setPlainText(shown.fold(answer.text));
    ui->textEditOvraLogs->document()->setModified(false);
  } else {
    appendText(answer.text);
  }
  shownPath = answer.path;
  shownDevice = answer.device;
  shownInode = answer.inode;
  shownOffset = answer.offset;
  carry = answer.carryOut;
  // Appended lines without line feeds grow the text: past its bound it is read anew.
  shownValid = ui->textEditOvraLogs->document()->characterCount() <= kMaxShownChars;
  ui->textEditOvraLogs->moveCursor(QTextCursor::End);
  QScrollBar* bar = ui->textEditOvraLogs->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void OvraLogs::appendText(const QString& text) {
  if (text.isEmpty()) return;
  QTextDocument* document = ui->textEditOvraLogs->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(shown.fold(text));
  // The first lines go once more than 200 finished lines are shown.
  int drop = 0;
  while (shown.lines.size() > static_cast<size_t>(kTailLines)) {
    drop += shown.lines.front();
    shown.lines.pop_front();
  }
  if (drop > 0) {
    cursor.setPosition(0);
    cursor.setPosition(drop, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  document->setModified(false);
}

QString OvraLogs::Folder::fold(const QString& text) {
  QString folded;
  folded.reserve(text.size() + text.size() / kFoldWidth + 1);
  for (const QChar c : text) {
    if (c == QLatin1Char('\n')) {
      run = 0;
      lines.push_back(partial + 1);
      partial = 0;
    } else if (run++ == kFoldWidth) {
      folded += QLatin1Char('\n');
      run = 1;
      ++partial;
    }
    if (c != QLatin1Char('\n')) ++partial;
    folded += c;
  }
  return folded;
}

QString OvraLogs::foldLongLines(const QString& text) { return Folder().fold(text); }

void OvraLogs::onTimeOut() { look(); }

void OvraLogs::on_pushButtonPause_clicked() {
  paused = !paused;
  ui->pushButtonPause->setText(paused ? tr("Resume") : tr("Pause"));
  // Resumed: what was appended meanwhile is read at once (the list goes on being looked at
  // while paused).
  if (!paused) look();
}

void OvraLogs::on_listViewOvraLogs_clicked(QModelIndex index) {
  currentName = index.data(NameRole).toString();
  paused = false;
  ui->pushButtonPause->setText(tr("Pause"));
  clearShown();
  // An answer under way is of the log chosen before.
  dropPendingAnswers();
  if (looking) setStatus(tr("Reading %1...").arg(currentName));
  look();
}

void OvraLogs::onSliderMoved(int) {
  if (paused) return;
  paused = true;
  ui->pushButtonPause->setText(tr("Resume"));
}

void OvraLogs::on_pushButtonClose_clicked() { close(); }
