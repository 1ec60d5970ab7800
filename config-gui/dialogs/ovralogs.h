// The log window: the daemon's and the queue service's log files in the install tree's
// log folder, and the last 200 lines of the chosen one. Every second what was appended
// since the last look is read and added (a file that was replaced, truncated or rotated
// is read anew), so the view follows the file. Scrolling or Pause stops the following;
// Resume picks it up. The chosen file is kept by its name.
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
#include <memory>

class QTextDecoder;

class ItemDelegate;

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

  bool isPaused() const { return paused; }
  // The file on show ("" for none).
  QString currentFile() const { return currentName; }

private slots:
  void on_pushButtonClose_clicked();
  void on_pushButtonPause_clicked();
  void on_listViewOvraLogs_clicked(QModelIndex index);
  void onTimeOut();
  void onSliderMoved(int value);

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  void refreshFileList();
  // Brings the list up to date with the folder, keeping the file on show.
  void updateFileList();
  void fillList(const QStringList& names, const QString& selected);
  QStringList listedNames() const;
  static QStringList folderNames();
  // Brings the text up to date with the chosen file: what was appended, or the whole
  // tail when the file is another one than the one on show.
  void loadLogTail();
  void reloadTail(QFile& file, qint64 size);
  void appendText(const QByteArray& bytes);
  void clearShown();
  // Shows, in place of a log, that the folder holds no log files and why.
  void showNoFiles(const QString& folder);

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
  QTimer timer;
  QTimer listTimer;
  // The file on show: its path, identity and how far it was read.
  QString shownPath;
  quint64 shownDevice = 0;
  quint64 shownInode = 0;
  qint64 shownOffset = 0;
  Folder shown;
  std::unique_ptr<QTextDecoder> decoder;
};
