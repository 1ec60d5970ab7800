// The real program as a screen reader meets it: on an X server of its own with openbox, a
// private session bus and the desktop's accessibility bus (at-spi), at scale 1.5 and 2.
// Read over that bus as a reader or magnifier reads it, the first run's windows are a
// frame (the main window) and a dialog (the wizard), and each window and button is where
// the X server has it, in the screen's own pixels.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QRect>
#include <QStringList>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "atspi_desktop.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::poll_until;

using atspi::Node;

// A number xwininfo prints after `key` ("Width: 640").
int field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + key.size());
}

// The window's place and size as the X server has them (its inside, not the frame).
QRect onX(const std::string& id) {
  std::string info;
  if (kestrova_testing::run_program({"xwininfo", "-id", id}, &info, 10000) != 0) return {};
  return QRect(field(info, "Absolute upper-left X:"), field(info, "Absolute upper-left Y:"), field(info, "Width:"),
               field(info, "Height:"));
}

// The same place within a pixel each way: at scale 1.5 a place in scaled pixels is the
// screen's rounded.
bool near(const QRect& a, const QRect& b) {
  return std::abs(a.x() - b.x()) <= 1 && std::abs(a.y() - b.y()) <= 1 && std::abs(a.width() - b.width()) <= 1 &&
         std::abs(a.height() - b.height()) <= 1;
}

std::string text(const QRect& r) {
  return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
         std::to_string(r.y());
}

TEST(ScreenReader, TheFirstRunsWindowsAreAFrameAndADialogWhereTheScreenShowsThem) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
  int argc = 1;
  char arg0[] = "screen_reader_test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  atspi::Desktop desktop(false);
  std::string why;
  ASSERT_TRUE(desktop.start(&why)) << why;
  atspi::Reader& reader = desktop.reader();
  const std::vector<std::string> env = desktop.env();

  kestrova_testing::InstallTree tree;
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Brand\r\n");
  const std::string program = tree.install_program("ovradconfig");
  for (const char* scale : {"1.5", "2"}) {
    SCOPED_TRACE(std::string("scale ") + scale);
    kestrova_testing::TempDir home;
    kestrova_testing::GuiProgram ovradconfig(
        program, {"XDG_CONFIG_HOME=" + home.path(), "QT_QPA_PLATFORM=xcb", std::string("QT_SCALE_FACTOR=") + scale,
                  env[0], env[1]});
    ASSERT_TRUE(ovradconfig.start());
    ASSERT_TRUE(poll_until([&] { return kestrova_testing::find_windows(".*", ovradconfig.pid()).size() >= 2; }, 60000))
        << ovradconfig.output();
    Node root;
    ASSERT_TRUE(poll_until([&] { return !(root = reader.application("ovradconfig")).path.isEmpty(); }, 90000))
        << ovradconfig.output();

    // Each window: its role, and its place as X has it (the window manager may still move
    // it a moment after it shows).
    std::vector<Node> windows;
    ASSERT_TRUE(poll_until([&] { return (windows = reader.children(root)).size() >= 2; }, 20000));
    QStringList roles;
    for (const Node& window : windows) {
      const QString title = reader.name(window);
      const QString role = reader.role(window);
      roles << role;
      EXPECT_TRUE(role == "frame" || role == "dialog") << title.toStdString() << ": " << role.toStdString();
      std::string id;
      for (const std::string& candidate : kestrova_testing::find_windows(".*", ovradconfig.pid())) {
        if (QString::fromStdString(kestrova_testing::window_name(candidate)) == title) {
          // The main window and the wizard share the title: the one of the same size.
          const QRect mine = reader.extents(window, 0);
          if (id.empty() || near(QRect(QPoint(), onX(candidate).size()), QRect(QPoint(), mine.size()))) id = candidate;
        }
      }
      ASSERT_FALSE(id.empty()) << title.toStdString();
      QRect told, shown;
      EXPECT_TRUE(poll_until([&] { return near(told = reader.extents(window, 0), shown = onX(id)); }, 10000))
          << role.toStdString() << ": the reader is told " << text(told) << ", X shows " << text(shown);
      EXPECT_EQ(reader.extents(window, 1).topLeft(), QPoint(0, 0)) << role.toStdString();

      // A button of the window: inside it, as large as drawn.
      const Node button = reader.find(
          window, [&](const Node& n) { return reader.role(n) == "push button" && !reader.extents(n, 0).isEmpty(); });
      if (button.path.isEmpty()) continue;
      const QRect place = reader.extents(button, 0);
      const QRect within = reader.extents(button, 1);
      EXPECT_TRUE(shown.adjusted(-1, -1, 1, 1).contains(place)) << text(place) << " not within " << text(shown);
      EXPECT_TRUE(near(QRect(within.topLeft(), QSize()), QRect(place.topLeft() - told.topLeft(), QSize())))
          << reader.name(button).toStdString() << " at " << text(within) << " in the window, " << text(place)
          << " on the screen";
      EXPECT_GE(place.height(), 20) << reader.name(button).toStdString() << " " << text(place);
    }
    roles.sort();
    EXPECT_EQ(roles, (QStringList{"dialog", "frame"}));
    // A text's extents over the widest range a caller can ask: answered at once, as those
    // of the whole text.
    const Node field = reader.find(root, [&](const Node& n) { return reader.role(n) == "text"; });
    ASSERT_FALSE(field.path.isEmpty());
    QElapsedTimer asked;
    asked.start();
    const QDBusMessage range = reader.call(field, "org.a11y.atspi.Text", "GetRangeExtents",
                                           {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0u});
    EXPECT_EQ(range.type(), QDBusMessage::ReplyMessage) << range.errorMessage().toStdString();
    EXPECT_LT(asked.elapsed(), 3000);
    kestrova_testing::screenshot_window("root", std::string("screen-reader-scale-") + scale);
    ovradconfig.stop();
  }
}

}  // namespace
