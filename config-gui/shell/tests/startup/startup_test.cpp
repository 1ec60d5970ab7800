// Start-up decisions: the command line's OpenGL switch, a second copy, and the
// read-only warning with its two answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "kestrova_testing/qtgui.h"
#include "startup.h"

namespace {

const QString kReadOnlyText =
    "This program requires write access to modify Zandrel Vantor system configuration, which members "
    "of the group kestrova have. Exit the program and ask an administrator to add your account to the "
    "group kestrova (it applies from your next login).  Or click OK to continue in read-only mode.";

class RecordingPrompter : public StartupPrompter {
public:
  explicit RecordingPrompter(bool goOn) : goOn(goOn) {}
  void anotherInstance(const QString& text) override { said << "another: " + text; }
  bool continueReadOnly(const QString& title, const QString& text) override {
    said << "read-only: " + title + " | " + text;
    return goOn;
  }
  bool goOn;
  QStringList said;
};

TEST(Startup, OpenGlSwitch) {
  kestrova_testing::qt_app();
  const struct {
    QStringList args;
    bool openGL;
  } cases[] = {{{"ovradconfig"}, false},
               {{"ovradconfig", "-o"}, true},
               {{"ovradconfig", "--opengl"}, true}};
  for (const auto& c : cases) EXPECT_EQ(parseCommandLine(c.args), c.openGL) << c.args.join(" ").toStdString();
}

// Qt's own options, which --help-all's Qt part stands for, are left to Qt: neither the
// early answer nor the OpenGL switch refuses or misreads them (a refusal ends the process).
TEST(Startup, QtsOwnOptionsAreLeftToQt) {
  kestrova_testing::qt_app();
  const struct {
    QStringList args;
    QStringList own;   // what the program's parser judges
    bool openGL;
  } cases[] = {
      {{"ovradconfig", "-platform", "offscreen"}, {"ovradconfig"}, false},
      {{"ovradconfig", "-display", ":9", "-o"}, {"ovradconfig", "-o"}, true},
      {{"ovradconfig", "--platform", "xcb", "--opengl"}, {"ovradconfig", "--opengl"}, true},
      {{"ovradconfig", "-style=fusion", "-reverse", "-stylesheet", "a.qss"}, {"ovradconfig"}, false},
      {{"ovradconfig", "-o", "-platform", "-o"}, {"ovradconfig", "-o"}, true},   // "-o" is the platform's name
      {{"ovradconfig", "--", "-platform", "x"}, {"ovradconfig", "--", "-platform", "x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(" ").toStdString());
    EXPECT_EQ(withoutQtOptions(c.args), c.own);
    EXPECT_EQ(asksForOpenGL(c.args), c.openGL);
    if (!c.args.contains("--")) {
      EXPECT_EQ(parseCommandLine(c.args), c.openGL);
    }
  }
}

TEST(Startup, SecondCopyAndReadOnlyMode) {
  kestrova_testing::qt_app();
  {
    RecordingPrompter prompter(true);
    EXPECT_FALSE(continueBesideOtherCopies(true, "Acme", prompter));
    EXPECT_EQ(prompter.said, QStringList{"another: Another instance of the Acme Config utility is already running."});
    RecordingPrompter alone(true);
    EXPECT_TRUE(continueBesideOtherCopies(false, "Acme", alone));
    EXPECT_TRUE(alone.said.isEmpty());
  }
  // A member of the group may write the configuration: joining it is the advice where
  // nothing is wrong with the files. What is wrong with them is said to every account
  // (root too), with what to do, and never as a matter of joining the group.
  const QString readOnly = "read-only: Acme Agent Configuration | " + kReadOnlyText;
  const QString link = "/etc/kestrova/stream.d is a link, not a folder: the agent reads no camera file through a link";
  const QString mended = "\n\nUntil that is mended this program changes nothing. Click OK to continue in read-only "
                         "mode, or Close to exit.";
  StartupCheck writable;
  writable.answered = true;
  writable.writable = true;
  StartupCheck notAMember;
  notAMember.answered = true;
  StartupCheck linked;
  linked.answered = true;
  linked.problem = link;
  StartupCheck silent;   // the folder gave no answer
  silent.problem = "The configuration folder /etc/kestrova gave no answer within 20 s: ...";
  const struct {
    const char* what;
    StartupCheck check;
    bool okClicked;
    bool goesOn;
    QStringList said;
  } cases[] = {
      {"writable", writable, false, true, {}},
      {"not a member, OK", notAMember, true, true, {readOnly}},
      {"not a member, Close", notAMember, false, false, {readOnly}},
      {"stream.d a link, OK", linked, true, true, {"read-only: Acme Agent Configuration | " + link + mended}},
      {"stream.d a link, Close", linked, false, false, {"read-only: Acme Agent Configuration | " + link + mended}},
      {"no answer", silent, true, true, {"read-only: Acme Agent Configuration | " + silent.problem + mended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPrompter prompter(c.okClicked);
    EXPECT_EQ(continueStartup(c.check, "Acme", prompter), c.goesOn);
    EXPECT_EQ(prompter.said, c.said);
    if (!c.check.problem.isEmpty()) {
      EXPECT_FALSE(prompter.said.join("").contains("add your account"));
    }
  }
}

// The read-only warning as the program shows it, on the smallest screen (Qt's offscreen
// one, 800 x 600): its whole text, nothing cut, the box on the screen.
TEST(Startup, TheReadOnlyWarningShowsItsWholeText) {
  kestrova_testing::qt_app();
  QString shown, details;
  QRect frame;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    look.stop();
    shown = box->text();
    details = box->detailedText();
    frame = box->frameGeometry();
    kestrova_testing::save_screenshot(box, "read-only-warning");
    box->button(QMessageBox::Close)->click();
  });
  look.start(20);
  MessageBoxPrompter prompter;
  EXPECT_FALSE(prompter.continueReadOnly("Acme Agent Configuration", kReadOnlyText));
  EXPECT_EQ(shown, kReadOnlyText);
  EXPECT_EQ(details, "");
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.contains(frame)) << frame.width() << "x" << frame.height();
}

}  // namespace
