// The log window: the daemon's and the queue service's log files in the install tree's
// log folder, and the last 200 lines of the chosen one, read again every second so the
// view follows the file. Scrolling or Pause stops the following; Resume picks it up.
#pragma once

#include <QFile>
#include <QMap>
#include <QModelIndex>
#include <QStandardItemModel>
#include <QString>
#include <QTimer>
#include <QWidget>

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

  // A line longer than kFoldWidth characters is shown folded into runs of that
  // length: one line of megabytes would hold the GUI thread for seconds at each load.
  static constexpr int kFoldWidth = 10000;
  static QString foldLongLines(const QString& text);

  bool isPaused() const { return paused; }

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
  void loadLogTail(const QModelIndex& index);
  void clearFiles();
  // Shows, in place of a log, that the folder holds no log files and why.
  void showNoFiles(const QString& folder);

  Ui::OvraLogs* ui;
  bool paused = false;
  QStandardItemModel model;
  ItemDelegate* delegate;
  QMap<QString, QFile*> files;
  QModelIndex current;
  QTimer timer;
  // What the text shows, so an unchanged tail is not laid out again.
  QString shownPath;
  QByteArray shownTail;
};
