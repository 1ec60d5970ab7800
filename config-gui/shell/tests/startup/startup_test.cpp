// Start-up decisions: the command line's OpenGL switch, a second copy, and the
// read-only warning with its two answers.
#include <gtest/gtest.h>

#include "kestrova_testing/qtgui.h"
#include "startup.h"

namespace {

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

TEST(Startup, SecondCopyAndReadOnlyMode) {
  kestrova_testing::qt_app();
  const QString readOnly =
      "read-only: Acme Agent Configuration | This program requires root access to modify Zandrel "
      "Vantor system configuration. Exit the program and rerun the program with sudo.  Or click OK "
      "to continue in read-only mode.";
  const struct {
    bool answered, writable, okClicked;
    bool goesOn;
    QStringList said;
  } cases[] = {
      {true, true, true, false,
       {"another: Another instance of the Acme Config utility is already running."}},
      // A second copy stops before any read-only question.
      {true, false, true, false,
       {"another: Another instance of the Acme Config utility is already running."}},
      {false, false, true, true, {readOnly}},
      {false, false, false, false, {readOnly}},
      {false, true, false, true, {}},
  };
  for (const auto& c : cases) {
    RecordingPrompter prompter(c.okClicked);
    EXPECT_EQ(continueStartup(c.answered, c.writable, "Acme", prompter), c.goesOn);
    EXPECT_EQ(prompter.said, c.said);
  }
}

}  // namespace
