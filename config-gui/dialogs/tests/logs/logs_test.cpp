// The log window: which files it lists, the tail it shows (200 lines, growing windows,
// CR LF, markup shown as text, a 4 MiB bound for a 3 GB file without line feeds), and
// following a file that another process appends to, with pause, resume and switching; the
// folder looked at off the window's thread, and a folder that does not answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>

#include "appsettings.h"
#include "itemdelegate.h"
#include "kestrova_testing/held_gate.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "ovralogs.h"
#include "ovrasupport/ovrasupport.h"

namespace {

using kestrova_testing::wait_for;

QByteArray lines(int first, int count, const QByteArray& end = "\n", int width = 0) {
  QByteArray text;
  for (int i = first; i < first + count; ++i) {
    QByteArray line = "line " + QByteArray::number(i);
    if (width > line.size()) line += QByteArray(width - line.size(), '.');
    text += line + end;
  }
  return text;
}

struct Place {
  QTemporaryDir home;
  kestrova_testing::InstallTree tree;
  QString log;
  Place() {
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Brand\r\n");
    // As the program loads it at its start (off the window's thread), before its windows.
    AppSettings::instance()->loadConfigurationNow();
    log = QString::fromStdString(tree.log_dir());
  }
  void write(const QString& name, const QByteArray& bytes) const {
    QFile file(log + "/" + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
};

Place& place() {
  static Place p;   // removed at exit
  return p;
}

OvraLogs* logs() { return OvraLogs::instance(); }
QTextEdit* text() { return logs()->findChild<QTextEdit*>("textEditOvraLogs"); }
QPushButton* pause() { return logs()->findChild<QPushButton*>("pushButtonPause"); }
QListView* list() { return logs()->findChild<QListView*>("listViewOvraLogs"); }
// Does `action`, then waits until a look started after it has ended and none is under way:
// the window then shows what the folder held.
bool lookedAfter(const std::function<void()>& action) {
  const quint64 before = logs()->looksEnded();
  action();
  return wait_for([before] { return logs()->looksEnded() > before && !logs()->isLooking(); }, 20000);
}
void open() { ASSERT_TRUE(lookedAfter([] { logs()->show(); })); }
void clickRow(int row) {
  ASSERT_TRUE(lookedAfter([row] {
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list()->visualRect(list()->model()->index(row, 0)).center());
  }));
}
void clickPause() { ASSERT_TRUE(lookedAfter([] { QTest::mouseClick(pause(), Qt::LeftButton); })); }
QStringList listed() {
  QStringList names;
  for (int row = 0; row < list()->model()->rowCount(); ++row)
    names << list()->model()->index(row, 0).data(NameRole).toString();
  return names;
}

TEST(LogTail, LastTwoHundredLines) {
  QTemporaryDir dir;
  const QString path = dir.filePath("ovra.log");
  auto write = [&](const QByteArray& bytes) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
  };
  const struct {
    const char* what;
    QByteArray file, shown;
  } cases[] = {
      {"10 lines show all 10", lines(1, 10), lines(1, 10)},
      {"1000 short lines show the last 200", lines(1, 1000), lines(801, 200)},
      // 300 lines of 400 bytes: 200 of them are 80000 bytes, so the window grows five times.
      {"long lines over several windows", lines(1, 300, "\n", 399), lines(101, 200, "\n", 399)},
      {"CR LF shown without carriage returns", lines(1, 300, "\r\n"), lines(101, 200)},
      {"a final line without a line feed is shown too", lines(1, 300) + "last", lines(101, 200) + "last"},
      {"an empty file shows nothing", QByteArray(), QByteArray()},
      {"exactly 200 lines", lines(1, 200), lines(1, 200)},
      // The first window ends inside a long line and holds exactly 200 line feeds: the
      // long line is shown whole, not from the window's edge.
      {"a long first line whose end the first window holds", QByteArray(30000, 'a') + "\n" + lines(1, 199),
       QByteArray(30000, 'a') + "\n" + lines(1, 199)},
      {"the same after an older line", "older\n" + QByteArray(30000, 'a') + "\n" + lines(1, 199),
       QByteArray(30000, 'a') + "\n" + lines(1, 199)},
  };
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(OvraLogs::readTail(path), c.shown) << c.what;
  }
  EXPECT_EQ(OvraLogs::readTail(dir.filePath("missing.log")), QByteArray());
}

TEST(LogTail, AHugeFileWithoutLineFeedsReadsItsLastFourMegabytes) {
  QTemporaryDir dir;
  const QString path = dir.filePath("ovra-huge.log");
  // 3 GB, sparse, with 5 MiB of text and no line feed at its end.
  const qint64 size = 3LL * 1000 * 1000 * 1000;
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size - 5 * 1024 * 1024));
    ASSERT_TRUE(file.seek(size - 5 * 1024 * 1024));
    ASSERT_EQ(file.write(QByteArray(5 * 1024 * 1024 - 3, 'x') + "end"), 5 * 1024 * 1024);
  }
  ASSERT_EQ(QFileInfo(path).size(), size);
  const QByteArray tail = OvraLogs::readTail(path);
  EXPECT_EQ(tail.size(), 4 * 1024 * 1024);
  EXPECT_TRUE(tail.endsWith("xxxend"));
  EXPECT_EQ(tail.count('x'), tail.size() - 3);
}

TEST(LogTail, OverlongLinesAreShownFolded) {
  const int w = OvraLogs::kFoldWidth;
  const QString a(w, 'a'), b(w, 'b');
  const struct {
    QString text, shown;
  } cases[] = {{"short\nlines\n", "short\nlines\n"},
               {a, a},
               {a + "c", a + "\nc"},
               {a + b + "c\n" + a + "\n", a + "\n" + b + "\nc\n" + a + "\n"},
               {"x\n" + a + b, "x\n" + a + "\n" + b},
               {QString(), QString()}};
  for (const auto& c : cases) EXPECT_EQ(OvraLogs::foldLongLines(c.text), c.shown) << c.text.size();
}

// Columns of a log line up: narrow and wide glyphs of the shown font advance alike. Run
// also under font sets where the system's fixed font is unmarked or proportional.
TEST(LogFont, TheLogIsShownInAFontOfOneWidth) {
  kestrova_testing::qt_app();
  place();
  const QFontMetrics metrics(text()->font());
  const int width = metrics.horizontalAdvance('M');
  EXPECT_GT(width, 0);
  for (const char c : std::string("iWl.m0 |")) {
    EXPECT_EQ(metrics.horizontalAdvance(c), width)
        << "'" << c << "' in " << QFontInfo(text()->font()).family().toStdString();
  }
  EXPECT_EQ(metrics.horizontalAdvance("iiiiiiiiii"), metrics.horizontalAdvance("WWWWWWWWWW"));
  open();
  text()->setPlainText("iiii|\nWWWW|\n....|\nmmmm|");
  kestrova_testing::save_screenshot(
      logs(), "log-font-" + QFontInfo(text()->font()).family().replace(' ', '-').toStdString());
  logs()->close();
}

TEST(LogWindow, ListsTheLogsAndFollowsTheFirst) {
  kestrova_testing::qt_app();
  const Place& p = place();
  p.write("ovra.log", lines(1, 300) + "<b>not bold</b> &amp; <script>x</script>\n");
  p.write("beanstalkd.log", lines(1, 5));
  p.write("ovra.log.1", lines(1, 5));   // a rotated file does not end in "log"
  p.write("other.log", lines(1, 5));
  QDir(p.log).mkpath("ovra-dir.log");   // folders are not listed

  // A title of its own, not the main window's.
  EXPECT_EQ(logs()->windowTitle(), "Brand Agent Logs");
  EXPECT_EQ(logs()->windowModality(), Qt::ApplicationModal);
  open();
  QStringList names = listed();
  QStringList sorted = names;
  sorted.sort();
  EXPECT_EQ(sorted, QStringList({"beanstalkd.log", "ovra.log"}));
  EXPECT_TRUE(list()->model()->index(0, 0).data(SelectedRole).toBool());
  EXPECT_FALSE(list()->model()->index(1, 0).data(SelectedRole).toBool());
  EXPECT_EQ(pause()->text(), "Pause");
  EXPECT_FALSE(logs()->isPaused());

  // Show ovra.log: click it when the folder listed it second.
  if (names[0] != "ovra.log") clickRow(1);
  EXPECT_EQ(text()->toPlainText().toUtf8(),
            lines(102, 199) + "<b>not bold</b> &amp; <script>x</script>\n");
  QScrollBar* bar = text()->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_GT(bar->maximum(), 0);
  kestrova_testing::save_screenshot(logs(), "log-viewer");

  // Another process appends; the window follows on its one-second timer.
  QProcess writer;
  writer.start("sh", {"-c", "i=1; while [ $i -le 30 ]; do echo \"appended $i\" >> \"$0\"; i=$((i+1)); sleep 0.1; done",
                      p.log + "/ovra.log"});
  ASSERT_TRUE(writer.waitForStarted(5000));
  EXPECT_TRUE(wait_for([] { return text()->toPlainText().endsWith("appended 30\n"); }, 20000))
      << text()->toPlainText().right(200).toStdString();
  writer.waitForFinished(5000);
  EXPECT_EQ(text()->toPlainText().count('\n'), 200);

  // Dragging the scroll bar pauses; the next append is not shown until Resume.
  bar->setSliderDown(true);
  bar->setSliderPosition(0);
  bar->setSliderDown(false);
  EXPECT_TRUE(logs()->isPaused());
  EXPECT_EQ(pause()->text(), "Resume");
  {
    QFile file(p.log + "/ovra.log");
    file.open(QIODevice::Append);
    file.write("while paused\n");
  }
  QTest::qWait(1300);
  EXPECT_FALSE(text()->toPlainText().contains("while paused"));
  clickPause();
  EXPECT_EQ(pause()->text(), "Pause");
  EXPECT_TRUE(text()->toPlainText().endsWith("while paused\n"));
  EXPECT_EQ(bar->value(), bar->maximum());
  // The button pauses too.
  QTest::mouseClick(pause(), Qt::LeftButton);
  EXPECT_EQ(pause()->text(), "Resume");

  // Closed while paused and shown again: following again, from the first file.
  logs()->close();
  open();
  EXPECT_EQ(pause()->text(), "Pause");
  EXPECT_FALSE(logs()->isPaused());
  names = listed();
  const QString first = names[0];
  const QByteArray firstTail = OvraLogs::readTail(p.log + "/" + first);
  EXPECT_EQ(text()->toPlainText().toUtf8(), firstTail);

  // Clicking the other file switches at once and keeps following.
  QTest::mouseClick(pause(), Qt::LeftButton);   // paused first: the click resumes
  clickRow(1);
  EXPECT_EQ(text()->toPlainText().toUtf8(), OvraLogs::readTail(p.log + "/" + names[1]));
  EXPECT_EQ(pause()->text(), "Pause");
  EXPECT_FALSE(logs()->isPaused());

  // A file that vanished shows nothing at the next tick.
  ASSERT_TRUE(QFile::remove(p.log + "/" + names[1]));
  EXPECT_TRUE(wait_for([] { return text()->toPlainText().isEmpty(); }, 5000));
  logs()->close();
}

TEST(LogWindow, AHugeLogKeepsTheWindowResponsive) {
  kestrova_testing::qt_app();
  const Place& p = place();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
  const QString path = p.log + "/ovra-huge.log";
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(3LL * 1000 * 1000 * 1000));
    ASSERT_TRUE(file.seek(file.size()));
    file.write("tail without a line feed");
  }
  open();
  ASSERT_EQ(listed(), QStringList({"ovra-huge.log"}));
  EXPECT_TRUE(text()->toPlainText().endsWith("tail without a line feed"))
      << text()->toPlainText().size() << " " << text()->toPlainText().right(40).toUtf8().toHex().toStdString();
  // Ticks go on while the event loop keeps answering: over five seconds, a 50 ms
  // timer fires at least 20 times (a tick that laid out 4 MiB again would hold it for
  // seconds).
  int fired = 0;
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&fired] { ++fired; });
  beat.start(50);
  QTest::qWait(5000);
  EXPECT_GE(fired, 20);
  EXPECT_TRUE(text()->toPlainText().endsWith("tail without a line feed"));
  logs()->close();
  QFile::remove(path);
}

TEST(LogWindow, AnEmptyListNamesTheFolderItRead) {
  kestrova_testing::qt_app();
  const Place& p = place();
  EXPECT_EQ(OvraLogs::logFolder().toStdString(),
            ovrasupport::install_folder(ovrasupport::InstallFolder::Log));
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
  p.write("other.log", lines(1, 5));   // not a log of ours
  open();
  EXPECT_TRUE(listed().isEmpty());
  EXPECT_EQ(text()->toPlainText(), "No log files in " + QDir(p.log).absolutePath() + ".");
  logs()->close();

  // A log that appears later is shown in place of the note.
  p.write("ovralink.log", lines(1, 3));
  open();
  EXPECT_EQ(listed(), QStringList({"ovralink.log"}));
  EXPECT_EQ(text()->toPlainText().toUtf8(), lines(1, 3));
  logs()->close();
  QFile::remove(p.log + "/ovralink.log");
  QFile::remove(p.log + "/other.log");
}

// Logs that appear while the window is open join the list: the first one is then shown;
// once a log is on show, a new one is listed beside it and the one on show stays. The
// window opens at its own size, not over the whole screen.
TEST(LogWindow, ALogCreatedWhileTheWindowIsOpenIsListed) {
  kestrova_testing::qt_app();
  const Place& p = place();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
  open();
  EXPECT_FALSE(logs()->isMaximized());
  EXPECT_FALSE(logs()->isFullScreen());
  EXPECT_TRUE(listed().isEmpty());

  p.write("ovralink.log", lines(1, 3));
  ASSERT_TRUE(wait_for([&] { return listed() == QStringList({"ovralink.log"}); }, 10000));
  ASSERT_TRUE(wait_for([&] { return text()->toPlainText().toUtf8() == lines(1, 3); }, 10000));
  EXPECT_EQ(logs()->currentFile(), "ovralink.log");

  p.write("beanstalkd.log", lines(7, 2));
  ASSERT_TRUE(wait_for([&] { return listed().size() == 2; }, 10000));
  EXPECT_TRUE(listed().contains("beanstalkd.log"));
  EXPECT_EQ(logs()->currentFile(), "ovralink.log");
  const int shownRow = listed().indexOf("ovralink.log");
  EXPECT_TRUE(list()->model()->index(shownRow, 0).data(SelectedRole).toBool());
  EXPECT_FALSE(list()->model()->index(1 - shownRow, 0).data(SelectedRole).toBool());
  EXPECT_EQ(text()->toPlainText().toUtf8(), lines(1, 3));
  kestrova_testing::save_screenshot(logs(), "log-viewer-new-log-listed");
  logs()->close();
  QFile::remove(p.log + "/ovralink.log");
  QFile::remove(p.log + "/beanstalkd.log");
}

// Installed, the programs are in <root>/usr/bin and the link's unit writes its log to
// <root>/var/log/kestrova: the window lists it there.
TEST(LogWindow, OnASystemInstallTheLinksLogIsListed) {
  kestrova_testing::qt_app();
  const Place& p = place();
  const std::string previous = ovrasupport::exe_dir_override();
  ovrasupport::set_exe_dir_override(p.tree.path("usr/bin"));
  p.tree.write_file("var/log/kestrova/ovralink.log", "linked\n");
  open();
  EXPECT_EQ(listed(), QStringList({"ovralink.log"}));
  EXPECT_EQ(text()->toPlainText(), "linked\n");
  logs()->close();
  ovrasupport::set_exe_dir_override(previous);
}

TEST(LogWindow, AMissingFolderIsReportedAndStartsNoTimer) {
  kestrova_testing::qt_app();
  const Place& p = place();
  QStringList messages;
  {
    kestrova_testing::MessageCapture capture;
    ASSERT_TRUE(QDir(p.log).removeRecursively());
    open();
    messages = capture.lines();
  }
  EXPECT_TRUE(messages.contains(QDir(p.log).absolutePath() + " directory not exists.")) << messages.join("|").toStdString();
  EXPECT_EQ(text()->toPlainText(),
            "No log files in " + QDir(p.log).absolutePath() + ": the folder does not exist.");
  const QString before = text()->toPlainText();
  QTest::qWait(1300);
  EXPECT_EQ(text()->toPlainText(), before);
  logs()->close();
  QDir().mkpath(p.log);
}

// The file on show is kept by its name: after its rotation the list is empty and Pause
// and Resume find nothing to read (the freed list rows are never reached; the test's
// allocator fills freed memory).
TEST(LogWindow, ARotatedFileLeavesNothingToFollow) {
  kestrova_testing::qt_app();
  const Place& p = place();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
  p.write("ovra.log", lines(1, 50));
  open();
  EXPECT_EQ(logs()->currentFile(), "ovra.log");
  EXPECT_EQ(text()->toPlainText().toUtf8(), lines(1, 50));
  logs()->close();
  ASSERT_TRUE(QFile::rename(p.log + "/ovra.log", p.log + "/ovra.log.1"));
  open();
  EXPECT_TRUE(listed().isEmpty());
  EXPECT_EQ(logs()->currentFile(), "");
  // An empty list says which folder was read.
  const QString none = "No log files in " + QDir::toNativeSeparators(p.log) + ".";
  EXPECT_EQ(text()->toPlainText(), none);
  QTest::mouseClick(pause(), Qt::LeftButton);
  clickPause();
  EXPECT_EQ(text()->toPlainText(), none);
  logs()->close();

  // Rotated while on show: the new file of that name is read from its start.
  p.write("ovra.log", lines(1, 5));
  open();
  EXPECT_EQ(text()->toPlainText().toUtf8(), lines(1, 5));
  ASSERT_TRUE(QFile::rename(p.log + "/ovra.log", p.log + "/ovra.log.2"));
  p.write("ovra.log", lines(100, 2));
  EXPECT_TRUE(wait_for([] { return text()->toPlainText().toUtf8() == lines(100, 2); }, 5000))
      << text()->toPlainText().toStdString();
  // Truncated in place: read anew as well.
  p.write("ovra.log", lines(7, 1));
  EXPECT_TRUE(wait_for([] { return text()->toPlainText().toUtf8() == lines(7, 1); }, 5000))
      << text()->toPlainText().toStdString();
  logs()->close();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
}

// A log of long lines that keeps growing: each tick reads and lays out only the new
// lines, so the window's thread keeps answering while another process appends.
TEST(LogWindow, AGrowingLogOfLongLinesKeepsTheWindowAnswering) {
  kestrova_testing::qt_app();
  const Place& p = place();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
  p.write("ovra.log", lines(1, 300, "\n", 30000));
  open();
  ASSERT_EQ(listed(), QStringList({"ovra.log"}));
  ASSERT_TRUE(text()->toPlainText().endsWith("\n"));
  // Start-up is not timed: the first tail's layout is finished here.
  text()->document()->size();
  QCoreApplication::processEvents();

  // What each tick puts into the document: the appended lines, never the tail again.
  int mostAdded = 0, changes = 0;
  const QMetaObject::Connection watch = QObject::connect(
      text()->document(), &QTextDocument::contentsChange, [&](int, int, int added) {
        mostAdded = std::max(mostAdded, added);
        ++changes;
      });
  QProcess writer;
  writer.start("sh", {"-c", "i=1; while [ $i -le 40 ]; do echo \"short $i\" >> \"$0\"; i=$((i+1)); sleep 0.1; done",
                      p.log + "/ovra.log"});
  ASSERT_TRUE(writer.waitForStarted(5000));
  bool finished = false;
  const int longest = kestrova_testing::longest_stall_ms(
      [] { return text()->toPlainText().endsWith("short 40\n"); }, 60000, &finished);
  QObject::disconnect(watch);
  EXPECT_TRUE(finished);
  writer.waitForFinished(5000);
  // A tick that read and laid out the whole tail again (megabytes here) held the thread
  // for most of a second; one that adds short lines adds a few hundred characters.
  EXPECT_GT(changes, 0);
  EXPECT_LT(mostAdded, 2000);
  // Only a hang: a loaded machine may hold any thread for a while.
  EXPECT_LT(longest, 10000);
  const QString shown = text()->toPlainText();
  // The long lines before the appended ones are still there, folded.
  EXPECT_TRUE(shown.contains(QString(OvraLogs::kFoldWidth, '.') + "\nshort 1\n"));
  EXPECT_TRUE(shown.contains("line 300" + QString(OvraLogs::kFoldWidth - 8, '.') + "\n"));
  EXPECT_TRUE(shown.endsWith("short 39\nshort 40\n"));
  EXPECT_EQ(shown.count("short "), 40);
  logs()->close();
  QFile::remove(p.log + "/ovra.log");
}

// The log folder is the group's: a member may swap the log on show for a named pipe at any
// moment. A look opens the log without waiting on a pipe and looks at what it opened, so
// it never hangs, however the swaps fall between the looks.
TEST(LogWindow, ALogSwappedForAPipeNeverHoldsTheWindow) {
  kestrova_testing::qt_app();
  const Place& p = place();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
  p.write("ovra.log", lines(1, 5));
  const std::string log = QFile::encodeName(p.log + "/ovra.log").toStdString();
  const std::string pipe = QFile::encodeName(p.log + "/.swap").toStdString();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0660), 0);
  open();
  ASSERT_EQ(logs()->currentFile(), "ovra.log");

  std::atomic<bool> done{false}, waited{false};
  std::atomic<int> looks{0};
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE);
  });
  // Should a look wait on the pipe, a writer comes after 5 s without progress.
  std::thread watchdog([&] {
    int seen = -1;
    auto last = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (looks != seen) {
        seen = looks;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(5)) {
        waited = true;
        for (const std::string& name : {log, pipe}) {
          const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
      }
    }
  });
  // Looks that ended: one that waited on a pipe would hold the next ones back.
  const quint64 start = logs()->looksEnded();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 3000 && !waited) {
    QMetaObject::invokeMethod(logs(), "onTimeOut", Qt::DirectConnection);   // a look, as each second's
    QCoreApplication::processEvents();
    looks = static_cast<int>(logs()->looksEnded() - start);
  }
  const int before = looks;
  done = true;
  swapper.join();
  watchdog.join();
  EXPECT_FALSE(waited) << "a look waited on the pipe";
  EXPECT_GT(before, 10);
  logs()->close();
  for (const QString& name : QDir(p.log).entryList(QDir::Files | QDir::System | QDir::Hidden)) {
    QFile::remove(p.log + "/" + name);
  }
}

// The log folder may be on a mount that does not answer: the window goes on answering while
// its look waits (keys, choosing another log, Pause, closing), says in its status line that
// the folder did not answer within the look's bound, keeps what it showed, and shows the
// log chosen meanwhile once the folder answers. Looks left waiting are bounded (two), so
// ticks do not pile up threads on the mount.
TEST(LogWindow, AFolderThatDoesNotAnswerLeavesTheWindowAnswering) {
  kestrova_testing::qt_app();
  const Place& p = place();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
  p.write("ovra.log", lines(1, 5));
  p.write("beanstalkd.log", lines(40, 3));
  open();
  ASSERT_EQ(listed().size(), 2);
  const QString first = logs()->currentFile();
  const QString other = first == "ovra.log" ? "beanstalkd.log" : "ovra.log";
  const QByteArray firstTail = OvraLogs::readTail(p.log + "/" + first);
  ASSERT_EQ(text()->toPlainText().toUtf8(), firstTail);
  EXPECT_EQ(logs()->statusText(), "");

  auto hung = std::make_shared<kestrova_testing::HeldGate>();
  OvraLogs::setLookGateForTesting([hung] { hung->pass(); }, 300);
  const QString unanswered = "The log folder " + QDir::toNativeSeparators(QDir(p.log).absolutePath()) +
                             " did not answer (no answer within 1 s): the list and the log shown may be out of date.";
  bool said = false;
  const int stall = kestrova_testing::longest_stall_ms([&] { return logs()->statusText() == unanswered; }, 10000, &said);
  ASSERT_TRUE(said) << logs()->statusText().toStdString();
  EXPECT_LT(stall, 1000) << "the window waited for the folder";
  EXPECT_EQ(text()->toPlainText().toUtf8(), firstTail);
  kestrova_testing::save_screenshot(logs(), "log-viewer-folder-not-answering");

  // Keys are answered: the other log is chosen from the keyboard while the folder hangs.
  logs()->activateWindow();
  QApplication::setActiveWindow(logs());
  ASSERT_TRUE(QTest::qWaitForWindowActive(logs(), 5000));
  list()->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(wait_for([] { return QApplication::focusWidget() == list() && list()->currentIndex().isValid(); }, 5000))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none") << " " << list()->currentIndex().row() << " active " << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString() : "none");
  const int otherRow = listed().indexOf(other);
  QTest::keyClick(list(), otherRow == 0 ? Qt::Key_Up : Qt::Key_Down);
  QTest::keyClick(list(), Qt::Key_Return);
  EXPECT_EQ(logs()->currentFile(), other);
  EXPECT_TRUE(list()->model()->index(otherRow, 0).data(SelectedRole).toBool());
  EXPECT_TRUE(text()->toPlainText().isEmpty());
  // Later looks are refused while two wait on the mount, and that is said too.
  const QString refused = "The log folder " + QDir::toNativeSeparators(QDir(p.log).absolutePath()) +
                          " did not answer (no answer yet to earlier looks): the list and the log shown may be out of date.";
  ASSERT_TRUE(wait_for([&] { return logs()->statusText() == refused; }, 10000)) << logs()->statusText().toStdString();
  EXPECT_EQ(hung->timesAsked(), 2);
  EXPECT_FALSE(hung->askedOnWindowsThread());
  QTest::mouseClick(pause(), Qt::LeftButton);
  EXPECT_TRUE(logs()->isPaused());
  QTest::mouseClick(pause(), Qt::LeftButton);
  EXPECT_FALSE(logs()->isPaused());

  // Answered: the log chosen meanwhile is shown, and the status line is cleared.
  hung->release();
  OvraLogs::setLookGateForTesting(nullptr, 0);
  EXPECT_TRUE(wait_for([&] { return text()->toPlainText().toUtf8() == lines(other == "ovra.log" ? 1 : 40, other == "ovra.log" ? 5 : 3) &&
                                    logs()->statusText().isEmpty(); },
                       20000))
      << text()->toPlainText().toStdString() << "|" << logs()->statusText().toStdString();

  // Closed while a look waits: it closes, and what the look finds later is not shown.
  auto again = std::make_shared<kestrova_testing::HeldGate>();
  OvraLogs::setLookGateForTesting([again] { again->pass(); }, 20000);
  ASSERT_TRUE(wait_for([&] { return again->timesAsked() > 0; }, 10000));
  QTest::mouseClick(logs()->findChild<QPushButton*>("pushButtonClose"), Qt::LeftButton);
  EXPECT_FALSE(logs()->isVisible());
  p.write(other, "written while closed\n");
  again->release();
  OvraLogs::setLookGateForTesting(nullptr, 0);
  ASSERT_TRUE(wait_for([] { return !logs()->isLooking(); }, 20000));
  EXPECT_FALSE(text()->toPlainText().contains("written while closed"));
  open();
  EXPECT_EQ(logs()->statusText(), "");
  EXPECT_EQ(text()->toPlainText().toUtf8(), OvraLogs::readTail(p.log + "/" + logs()->currentFile()));
  logs()->close();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
}

// Text read in pieces may end inside a character: it is shown once the rest arrives.
TEST(LogTail, AnUnfinishedCharacterWaitsForItsRest) {
  const struct {
    QByteArray bytes;
    int whole;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"a\xc3", 1},                  // the first of two
      {"a\xc3\xa9", 3},             // whole
      {"a\xe2\x82", 1},             // two of three
      {"a\xf0\x9f\x98", 1},         // three of four
      {"a\xf0\x9f\x98\x80", 5},    // whole
      {"a\x80\x80\x80\x80", 5},    // stray continuation bytes are the decoder's to replace
      {"a\xff", 2},                  // never a lead byte: not held back
  };
  for (const auto& c : cases) EXPECT_EQ(OvraLogs::wholeUtf8Length(c.bytes), c.whole) << c.bytes.toHex().toStdString();
}

}  // namespace

// A log holds what others wrote (a request's path, a camera's answer, another program's
// lines): the window shows it through the one filter for outside text, as loaded and as
// appended, with no control, bidirectional or invisible character.
TEST(LogWindow, WhatOthersWroteIsShownThroughTheFilter) {
  kestrova_testing::qt_app();
  Place& p = place();
  for (const QString& name : QDir(p.log).entryList(QDir::Files)) QFile::remove(p.log + "/" + name);
  p.write("ovralink.log", "GET /x\xc2\x9b" "2J\xe2\x80\xae" "evil\x1b[31m\r\n");
  open();
  EXPECT_EQ(text()->toPlainText().toUtf8(), QByteArray("GET /x2Jevil[31m\n"));
  {
    QFile file(p.log + "/ovralink.log");
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("tab\there\xe2\x80\x8bzw\xef\xbb\xbf\x07\n");
  }
  EXPECT_TRUE(wait_for([] { return text()->toPlainText().endsWith("tab herezw\n"); }, 20000))
      << text()->toPlainText().toStdString();
  logs()->close();
  QFile::remove(p.log + "/ovralink.log");
}
