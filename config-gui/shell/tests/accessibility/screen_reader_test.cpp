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

#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::poll_until;

const char kAccessible[] = "org.a11y.atspi.Accessible";

struct Node {
  QString service;
  QString path;
};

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

class Reader {
public:
  explicit Reader(const QString& address) : bus(QDBusConnection::connectToBus(address, "reader")) {}
  ~Reader() { QDBusConnection::disconnectFromBus("reader"); }
  bool connected() const { return bus.isConnected(); }

  QDBusMessage call(const Node& node, const char* face, const char* method, const QList<QVariant>& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, face, method);
    message.setArguments(args);
    return bus.call(message, QDBus::Block, 5000);
  }

  QString name(const Node& node) {
    const QDBusMessage reply = call(node, "org.freedesktop.DBus.Properties", "Get", {kAccessible, "Name"});
    return reply.arguments().isEmpty() ? QString() : reply.arguments()[0].value<QDBusVariant>().variant().toString();
  }
  QString role(const Node& node) {
    const QDBusMessage reply = call(node, kAccessible, "GetRoleName");
    return reply.arguments().isEmpty() ? QString() : reply.arguments()[0].toString();
  }
  std::vector<Node> children(const Node& node) {
    std::vector<Node> out;
    const QDBusMessage reply = call(node, kAccessible, "GetChildren");
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
    const QDBusArgument list = reply.arguments()[0].value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd() && out.size() < 500) {
      QString service;
      QDBusObjectPath path;
      list.beginStructure();
      list >> service >> path;
      list.endStructure();
      out.push_back({service, path.path()});
    }
    list.endArray();
    return out;
  }
  // On the screen (0) or within the window (1).
  QRect extents(const Node& node, uint coordinates) {
    const QDBusMessage reply = call(node, "org.a11y.atspi.Component", "GetExtents", {coordinates});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const QDBusArgument box = reply.arguments()[0].value<QDBusArgument>();
    int x = 0, y = 0, w = 0, h = 0;
    box.beginStructure();
    box >> x >> y >> w >> h;
    box.endStructure();
    return QRect(x, y, w, h);
  }
  // The program's root among the bus's names.
  Node application(const QString& named) {
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"));
    for (const QString& service : reply.arguments().value(0).toStringList()) {
      if (!service.startsWith(':')) continue;
      const Node root{service, "/org/a11y/atspi/accessible/root"};
      if (name(root) == named) return root;
    }
    return {};
  }
  // The first node under `from` (depth first) that `match` takes.
  Node find(const Node& from, const std::function<bool(const Node&)>& match, int depth = 0) {
    if (depth > 30) return {};
    for (const Node& child : children(from)) {
      if (match(child)) return child;
      const Node found = find(child, match, depth + 1);
      if (!found.path.isEmpty()) return found;
    }
    return {};
  }

private:
  QDBusConnection bus;
};

TEST(ScreenReader, TheFirstRunsWindowsAreAFrameAndADialogWhereTheScreenShowsThem) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
  int argc = 1;
  char arg0[] = "screen_reader_test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  kestrova_testing::TempDir dir;
  kestrova_testing::BackgroundProgram openbox({"openbox", "--sm-disable"}, dir / "openbox.log");
  ASSERT_TRUE(openbox.start());
  // A session bus of the test's own, and the accessibility bus its launcher starts.
  const std::string session = "unix:path=" + (dir / "session-bus");
  kestrova_testing::BackgroundProgram sessionBus(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + session}, dir / "session-bus.log");
  ASSERT_TRUE(sessionBus.start());
  ASSERT_TRUE(poll_until([&] { return kestrova_testing::run_program({"test", "-S", dir / "session-bus"}, nullptr, 5000) == 0; }, 20000));
  const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + session};
  kestrova_testing::BackgroundProgram launcher({"env", env[0], "/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                               dir / "at-spi.log");
  ASSERT_TRUE(launcher.start());
  std::string address;
  ASSERT_TRUE(poll_until(
      [&] {
        address.clear();
        return kestrova_testing::run_program({"env", env[0], "gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                                              "--object-path", "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
                                             &address, 5000) == 0 &&
               address.find("unix:") != std::string::npos;
      },
      30000))
      << address;
  address = address.substr(address.find('\'') + 1);
  address = address.substr(0, address.find('\''));
  Reader reader(QString::fromStdString(address));
  ASSERT_TRUE(reader.connected()) << address;

  kestrova_testing::InstallTree tree;
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Brand\r\n");
  const std::string program = tree.install_program("ovradconfig");
  for (const char* scale : {"1.5", "2"}) {
    SCOPED_TRACE(std::string("scale ") + scale);
    kestrova_testing::TempDir home;
    kestrova_testing::GuiProgram ovradconfig(
        program, {"XDG_CONFIG_HOME=" + home.path(), "QT_QPA_PLATFORM=xcb", std::string("QT_SCALE_FACTOR=") + scale,
                  env[0], "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
    ASSERT_TRUE(ovradconfig.start());
    ASSERT_TRUE(poll_until([&] { return kestrova_testing::find_windows(".*", ovradconfig.pid()).size() >= 2; }, 60000))
        << ovradconfig.output();
    Node root;
    ASSERT_TRUE(poll_until([&] { return !(root = reader.application("ovradconfig")).path.isEmpty(); }, 30000))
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
  EXPECT_TRUE(openbox.running());
}

}  // namespace
