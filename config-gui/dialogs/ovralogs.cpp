#include "ovralogs.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextCursor>

#include "appsettings.h"
#include "itemdelegate.h"
#include "ovrasupport/ovrasupport.h"
#include "ui_ovralogs.h"

namespace {
constexpr int kTailLines = 200;
constexpr qint64 kStep = 20000;
// Bounds the read for files with few line feeds, so a tick stays short.
constexpr qint64 kMaxWindow = 4 * 1024 * 1024;
}  // namespace

OvraLogs* OvraLogs::instance() {
  static OvraLogs* logs = new OvraLogs();
  return logs;
}

OvraLogs::OvraLogs(QWidget* parent)
    : QWidget(parent), ui(new Ui::OvraLogs), delegate(new ItemDelegate(this, ItemDelegate::CameraList)) {
  ui->setupUi(this);
  setWindowTitle(QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name));
  setWindowModality(Qt::ApplicationModal);
  ui->listViewOvraLogs->setModel(&model);
  ui->listViewOvraLogs->setItemDelegate(delegate);
  timer.setInterval(1000);
  connect(&timer, &QTimer::timeout, this, &OvraLogs::onTimeOut);
  connect(ui->textEditOvraLogs->verticalScrollBar(), &QScrollBar::sliderMoved, this, &OvraLogs::onSliderMoved);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Platforms without a theme answer with a proportional font; ask fontconfig instead.
  if (!QFontInfo(fixed).fixedPitch()) {
    fixed.setFamily("monospace");
    fixed.setStyleHint(QFont::TypeWriter);
  }
  ui->textEditOvraLogs->setFont(fixed);
  paused = false;
}

OvraLogs::~OvraLogs() {
  clearFiles();
  delete ui;
}

QString OvraLogs::logFolder() {
  return QString::fromStdString(ovrasupport::install_folder(ovrasupport::InstallFolder::Log));
}

void OvraLogs::clearFiles() {
  qDeleteAll(files);
  files.clear();
}

void OvraLogs::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshFileList();
  showMaximized();
}

void OvraLogs::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (timer.isActive()) timer.stop();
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
  shownPath.clear();
  shownTail.clear();
  ui->textEditOvraLogs->setPlainText(text);
}

void OvraLogs::refreshFileList() {
  const QDir folder(logFolder());
  if (!folder.exists()) {
    qDebug().noquote() << folder.absolutePath() << "directory not exists.";
    showNoFiles(folder.absolutePath());
    return;
  }
  model.clear();
  clearFiles();
  const QStringList names =
      folder.entryList({"*beanstalk*log", "*ovra*log"}, QDir::Files, QDir::NoSort);
  if (names.isEmpty()) showNoFiles(folder.absolutePath());
  for (int i = 0; i < names.size(); ++i) {
    auto* item = new QStandardItem();
    item->setData(names[i], NameRole);
    item->setData(i == 0, SelectedRole);
    model.setItem(i, 0, item);
    files.insert(names[i], new QFile(folder.path() + "/" + names[i]));
  }
  if (names.isEmpty()) return;
  current = model.index(0, 0);
  paused = false;
  ui->pushButtonPause->setText(tr("Pause"));
  timer.start(1000);
  loadLogTail(current);
}

QByteArray OvraLogs::readTail(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  const qint64 size = file.size();
  if (size <= 0) return QByteArray();

  // The window grows from the end in 20000-byte steps until it holds 200 line feeds;
  // only the part not read yet is read on each step.
  QByteArray window;
  int count = 0;
  while (count < kTailLines && window.size() < size && window.size() < kMaxWindow) {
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

void OvraLogs::loadLogTail(const QModelIndex& index) {
  QFile* file = files.value(index.data(NameRole).toString());
  const QString path = file ? file->fileName() : QString();
  const QByteArray tail = file ? readTail(path) : QByteArray();
  // Laying out megabytes of text takes the GUI thread a while: an unchanged tail is not
  // set again, only scrolled to its end as a fresh load would be.
  if (path != shownPath || tail != shownTail || ui->textEditOvraLogs->document()->isModified()) {
    shownPath = path;
    shownTail = tail;
    // Plain text, so a log line that looks like markup is shown as it stands; decoded
    // with its size, so a stretch of zero bytes does not end the text.
    ui->textEditOvraLogs->setPlainText(foldLongLines(QString::fromUtf8(tail.constData(), tail.size())));
  }
  ui->textEditOvraLogs->moveCursor(QTextCursor::End);
  QScrollBar* bar = ui->textEditOvraLogs->verticalScrollBar();
  bar->setValue(bar->maximum());
}

QString OvraLogs::foldLongLines(const QString& text) {
  QString folded;
  folded.reserve(text.size() + text.size() / kFoldWidth + 1);
  int run = 0;
  for (const QChar c : text) {
    if (c == QLatin1Char('\n')) {
      run = 0;
    } else if (run++ == kFoldWidth) {
      folded += QLatin1Char('\n');
      run = 1;
    }
    folded += c;
  }
  return folded;
}

void OvraLogs::onTimeOut() {
  if (current.isValid()) loadLogTail(current);
}

void OvraLogs::on_pushButtonPause_clicked() {
  paused = !paused;
  if (!paused) {
    if (current.isValid()) loadLogTail(current);
    timer.start(1000);
    ui->pushButtonPause->setText(tr("Pause"));
  } else {
    timer.stop();
    ui->pushButtonPause->setText(tr("Resume"));
  }
}

void OvraLogs::on_listViewOvraLogs_clicked(QModelIndex index) {
  current = index;
  if (timer.isActive()) timer.stop();
  paused = false;
  ui->pushButtonPause->setText(tr("Pause"));
  ui->textEditOvraLogs->clear();
  shownTail.clear();
  shownPath.clear();
  timer.start(1000);
  loadLogTail(current);
}

void OvraLogs::onSliderMoved(int) {
  if (paused) return;
  paused = true;
  timer.stop();
  ui->pushButtonPause->setText(tr("Resume"));
}

void OvraLogs::on_pushButtonClose_clicked() { close(); }
