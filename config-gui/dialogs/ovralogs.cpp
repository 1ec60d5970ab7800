#include "ovralogs.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTextCodec>
#include <QTextCursor>
#include <QTextDocument>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "appsettings.h"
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
  timer.setInterval(1000);
  connect(&timer, &QTimer::timeout, this, &OvraLogs::onTimeOut);
  // Logs that appear while the window is open (a service's first start) join the list.
  listTimer.setInterval(1000);
  connect(&listTimer, &QTimer::timeout, this, &OvraLogs::updateFileList);
  connect(ui->textEditOvraLogs->verticalScrollBar(), &QScrollBar::sliderMoved, this, &OvraLogs::onSliderMoved);
  ui->textEditOvraLogs->setFont(fixedWidthFont());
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
  refreshFileList();
  listTimer.start();
}

void OvraLogs::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (timer.isActive()) timer.stop();
  listTimer.stop();
}

QStringList OvraLogs::listedNames() const {
  QStringList names;
  for (int i = 0; i < model.rowCount(); ++i) names << model.index(i, 0).data(NameRole).toString();
  return names;
}

QStringList OvraLogs::folderNames() {
  return QDir(logFolder()).entryList({"*beanstalk*log", "*ovra*log"}, QDir::Files, QDir::NoSort);
}

void OvraLogs::fillList(const QStringList& names, const QString& selected) {
  model.clear();
  for (int i = 0; i < names.size(); ++i) {
    auto* item = new QStandardItem();
    item->setData(names[i], NameRole);
    item->setData(names[i] == selected, SelectedRole);
    item->setData(names[i], Qt::ToolTipRole);
    model.setItem(i, 0, item);
  }
}

void OvraLogs::updateFileList() {
  const QStringList names = folderNames();
  QStringList now = names, before = listedNames();
  now.sort();
  before.sort();
  if (now == before) return;
  if (currentName.isEmpty()) {
    // Nothing was on show: the first log found is, as when the window opened.
    refreshFileList();
    return;
  }
  // The file on show stays chosen (and shown, also when its name went away).
  fillList(names, currentName);
}

void OvraLogs::showNoFiles(const QString& folder) {
  // Names the folder read, so an empty window is not taken for empty logs.
  QString text = tr("No log files in %1").arg(QDir::toNativeSeparators(folder));
  const QFileInfo info(folder);
  if (!info.isDir()) {
    text += tr(": the folder does not exist.");
  } else if (!info.isReadable() || !info.isExecutable()) {
    text += tr(": the folder may not be read by this user.");
  } else {
    text += ".";
  }
  clearShown();
  ui->textEditOvraLogs->setPlainText(text);
}

void OvraLogs::refreshFileList() {
  const QDir folder(logFolder());
  if (!folder.exists()) {
    qDebug().noquote() << folder.absolutePath() << "directory not exists.";
    showNoFiles(folder.absolutePath());
    return;
  }
  currentName.clear();
  const QStringList names = folderNames();
  fillList(names, names.value(0));
  if (names.isEmpty()) {
    showNoFiles(folder.absolutePath());
    return;
  }
  currentName = names.first();
  paused = false;
  ui->pushButtonPause->setText(tr("Pause"));
  timer.start(1000);
  loadLogTail();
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
  shown = Folder();
  decoder.reset();
}

void OvraLogs::loadLogTail() {
  const QString path = currentName.isEmpty() ? QString() : logFolder() + "/" + currentName;
  QFile file;
  struct stat info {};
  if (!openLog(file, path, &info)) {
    if (model.rowCount() == 0) {
      showNoFiles(QDir(logFolder()).absolutePath());
    } else {
      clearShown();
    }
    return;
  }
  const qint64 size = info.st_size;
  const bool sameFile = path == shownPath && static_cast<quint64>(info.st_dev) == shownDevice &&
                        static_cast<quint64>(info.st_ino) == shownInode && decoder;
  if (!sameFile || size < shownOffset || size - shownOffset > kMaxWindow ||
      ui->textEditOvraLogs->document()->isModified()) {
    reloadTail(file, size);
    shownDevice = static_cast<quint64>(info.st_dev);
    shownInode = static_cast<quint64>(info.st_ino);
  } else if (size > shownOffset) {
    // Only what was appended is read and laid out: a growing log with long lines would
    // otherwise hold the window's thread at every tick.
    QByteArray added;
    if (file.seek(shownOffset)) added = file.read(size - shownOffset);
    shownOffset += added.size();
    added.replace("\r", QByteArray());
    appendText(added);
    if (ui->textEditOvraLogs->document()->characterCount() > kMaxShownChars) reloadTail(file, size);
  }
  shownPath = path;
  ui->textEditOvraLogs->moveCursor(QTextCursor::End);
  QScrollBar* bar = ui->textEditOvraLogs->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void OvraLogs::reloadTail(QFile& file, qint64 size) {
  const QByteArray tail = readTail(file, size);
  shownOffset = size;
  shown = Folder();
  decoder.reset(QTextCodec::codecForName("UTF-8")->makeDecoder());
  // Plain text, so a log line that looks like markup is shown as it stands; decoded with
  // its size, so a stretch of zero bytes does not end the text.
  ui->textEditOvraLogs->setPlainText(shown.fold(shownText(decoder->toUnicode(tail.constData(), tail.size()))));
  ui->textEditOvraLogs->document()->setModified(false);
}

void OvraLogs::appendText(const QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  QTextDocument* document = ui->textEditOvraLogs->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(shown.fold(shownText(decoder->toUnicode(bytes.constData(), bytes.size()))));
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

void OvraLogs::onTimeOut() { loadLogTail(); }

void OvraLogs::on_pushButtonPause_clicked() {
  paused = !paused;
  if (!paused) {
    loadLogTail();
    timer.start(1000);
    ui->pushButtonPause->setText(tr("Pause"));
  } else {
    timer.stop();
    ui->pushButtonPause->setText(tr("Resume"));
  }
}

void OvraLogs::on_listViewOvraLogs_clicked(QModelIndex index) {
  currentName = index.data(NameRole).toString();
  if (timer.isActive()) timer.stop();
  paused = false;
  ui->pushButtonPause->setText(tr("Pause"));
  clearShown();
  timer.start(1000);
  loadLogTail();
}

void OvraLogs::onSliderMoved(int) {
  if (paused) return;
  paused = true;
  timer.stop();
  ui->pushButtonPause->setText(tr("Resume"));
}

void OvraLogs::on_pushButtonClose_clicked() { close(); }
