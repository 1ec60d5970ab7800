// The log window: the daemon's and the queue service's log files in the install tree's
// log folder, and the last 200 lines of the chosen one. Every second what was appended
// since the last look is read and added (a file that was replaced, truncated or rotated
// is read anew), so the view follows the file. Scrolling or Pause stops the following;
// Resume picks it up. The chosen file is kept by its name.
//
// The folder is the group's and may be on a mount that does not answer: the folder is
// listed and the log read off the window's thread, one look at a time per window, each
// given 10 s; a look that did not answer in that time is said in the status line, and the
// window goes on answering (keys, choosing another log, closing) meanwhile.
#pragma once

#include <QFile>
#include <QFont>
#include <QModelIndex>
#include <QStandardItemModel>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>

class ItemDelegate;
struct LogLook;

namespace Ui {
class OvraLogs;
}

class OvraLogs : public QWidget {
  Q_OBJECT

public:
  static OvraLogs* instance();
  explicit OvraLogs(QWidget* parent = nullptr);
  ~OvraLogs() override;

  // The install tree's log folder (/var/log/kestrova on a system install).
  static QString logFolder();
  // The end of a file as shown: the last 200 lines (a final line without a line feed
  // too), carriage returns removed. At most 4 MiB is read, so a huge file without line
  // feeds shows its last 4 MiB.
  static QByteArray readTail(const QString& path);
  // The same from an open file of the given size.
  static QByteArray readTail(QFile& file, qint64 size);

  // A line longer than kFoldWidth characters is shown folded into runs of that
  // length: one line of megabytes would hold the GUI thread for seconds at each load.
  static constexpr int kFoldWidth = 10000;
  static QString foldLongLines(const QString& text);

  // The font the log is shown in: of one width, so columns line up, even where the
  // system's fixed font or fontconfig's "monospace" is not.
  static QFont fixedWidthFont();

  // The first `length` bytes of `bytes` that end with a whole UTF-8 sequence: an unfinished
  // one at the end (at most 3 bytes) is decoded with the bytes that follow it.
  static int wholeUtf8Length(const QByteArray& bytes);

  bool isPaused() const { return paused; }
  // The file on show ("" for none).
  QString currentFile() const { return currentName; }
  // Whether a look at the folder is under way, and how many ended (answered or given up on).
  bool isLooking() const { return looking; }
  quint64 looksEnded() const { return endedLooks; }
  QString statusText() const;

  // Tests: `gate` runs in each look before it touches the folder, where a mount that does
  // not answer would hold it; `boundMs` (> 0) replaces the 10 s a look is given.
  static void setLookGateForTesting(std::function<void()> gate, int boundMs);

private slots:
  void on_pushButtonClose_clicked();
  void on_pushButtonPause_clicked();
  void on_listViewOvraLogs_clicked(QModelIndex index);
  // Each second's look.
  void onTimeOut();
  void onSliderMoved(int value);

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  // Starts a look at the folder (its list, and the chosen log's new text while following)
  // unless one is under way; then the next starts as that one ends.
  void look();
  void takeLook(const LogLook& answer);
  // The list brought up to date with the folder's names, keeping the file on show.
  void takeNames(const QStringList& names);
  void fillList(const QStringList& names, const QString& selected);
  QStringList listedNames() const;
  // Puts the tail read anew in place of the text, or adds what was appended.
  void takeText(const LogLook& answer);
  void appendText(const QString& text);
  void clearShown();
  // Shows, in place of a log, that the folder holds no log files and why.
  void showNoFiles(const LogLook& answer);
  void setStatus(const QString& text);
  // Answers still to come are of no use: the choice changed, or the window closed.
  void dropPendingAnswers();

  // Folds lines as foldLongLines does, across pieces of text that arrive one by one, and
  // counts the lines it passed on.
  struct Folder {
    int run = 0;                 // characters since the last line feed or fold
    int partial = 0;             // characters of the unfinished last line, as shown
    std::deque<int> lines;       // shown length of each finished line, its line feed included
    QString fold(const QString& text);
  };

  Ui::OvraLogs* ui;
  bool paused = false;
  QStandardItemModel model;
  ItemDelegate* delegate;
  QString currentName;
  // Each second a look, while the window is shown.
  QTimer timer;
  bool looking = false;
  bool lookAgain = false;     // a look was asked for while one was under way
  bool firstLook = false;     // the next answer is the first since the window opened
  quint64 lookGeneration = 0;
  quint64 endedLooks = 0;
  // The file on show: its path, identity and how far it was read; `carry`, the start of a
  // UTF-8 sequence its last read ended in.
  QString shownPath;
  quint64 shownDevice = 0;
  quint64 shownInode = 0;
  qint64 shownOffset = 0;
  bool shownValid = false;
  QByteArray carry;
  Folder shown;
};
