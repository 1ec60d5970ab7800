/*
 * Gives tests an at-spi reader and the desktop it reads. Desktop::start brings up openbox, a
 * private session bus and the at-spi launcher in that order. It then asks the session bus, through
 * gdbus, for the accessibility bus's address, and only after that builds the Reader, so reader()
 * needs a successful start first. Every Reader query goes through call(), which counts calls that
 * went unanswered; focused() compares that count before and after a walk to tell whether the
 * reading is complete. The tree walks (find, outline, walkFocused) all descend through children()
 * and stop at a fixed depth.
 */
#include "atspi_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <atomic>

#include "kestrova_testing/gui_program.h"

namespace atspi {

namespace {
const char kAccessible[] = "org.a11y.atspi.Accessible";
}  // namespace

// Each Reader gets its own connection name from a process-wide counter ("reader-1", "reader-2",
// …), because connectToBus with a name already in use hands back the existing connection instead
// of opening a new one.
Reader::Reader(const QString& address)
    : bus(QDBusConnection::connectToBus(address, [] {
        static std::atomic<int> made{0};
        return QString("reader-%1").arg(++made);
      }())) {
  // Kept so the destructor can disconnect by the same name.
  connectionName = bus.name();
}

Reader::~Reader() { QDBusConnection::disconnectFromBus(connectionName); }

QDBusMessage Reader::call(const Node& node, const char* face, const char* method, const QList<QVariant>& args) {
  QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, face, method);
  message.setArguments(args);
  // A loaded machine may keep the program from answering for a while: a reading that went
  // without an answer is known as such rather than read as nothing focused.
  const QDBusMessage reply = bus.call(message, QDBus::Block, 25000);
  // Only a missing answer or a lost bus counts as unanswered. Other errors, such as an unknown
  // object, are real answers and do not make a reading incomplete.
  if (reply.type() == QDBusMessage::ErrorMessage) {
    const QString error = reply.errorName();
    if (error == "org.freedesktop.DBus.Error.NoReply" || error == "org.freedesktop.DBus.Error.Timeout" ||
        error == "org.freedesktop.DBus.Error.Disconnected") {
      ++unanswered;
    }
  }
  return reply;
}

QString Reader::name(const Node& node) {
  const QDBusMessage reply = call(node, "org.freedesktop.DBus.Properties", "Get", {kAccessible, "Name"});
  // Properties.Get wraps the value in a variant. An error reply has no arguments, which gives an
  // empty name.
  return reply.arguments().isEmpty() ? QString() : reply.arguments()[0].value<QDBusVariant>().variant().toString();
}

QString Reader::role(const Node& node) {
  const QDBusMessage reply = call(node, kAccessible, "GetRoleName");
  return reply.arguments().isEmpty() ? QString() : reply.arguments()[0].toString();
}

std::vector<Node> Reader::children(const Node& node) {
  std::vector<Node> out;
  const QDBusMessage reply = call(node, kAccessible, "GetChildren");
  // On an error or an empty reply the node has no children, so any walk simply ends there.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  const QDBusArgument list = reply.arguments()[0].value<QDBusArgument>();
  list.beginArray();
  // The reply is an array of (service, object path) structures. At most 500 are read for one node.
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

quint64 Reader::states(const Node& node) {
  const QDBusMessage reply = call(node, kAccessible, "GetState");
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
  const QDBusArgument words = reply.arguments()[0].value<QDBusArgument>();
  quint64 bits = 0;
  int shift = 0;
  words.beginArray();
  // GetState answers with 32-bit words: word 0 fills bits 0–31 and word 1 fills bits 32–63, and
  // any further word is ignored. For example, words {0x02001000, 0} set bits 12 and 25, which are
  // kFocused and kShowing.
  while (!words.atEnd() && shift < 64) {
    uint word = 0;
    words >> word;
    bits |= quint64(word) << shift;
    shift += 32;
  }
  words.endArray();
  return bits;
}

QRect Reader::extents(const Node& node, uint coordinates) {
  const QDBusMessage reply = call(node, "org.a11y.atspi.Component", "GetExtents", {coordinates});
  // An error gives an empty QRect.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  const QDBusArgument box = reply.arguments()[0].value<QDBusArgument>();
  int x = 0, y = 0, w = 0, h = 0;
  box.beginStructure();
  box >> x >> y >> w >> h;
  box.endStructure();
  return QRect(x, y, w, h);
}

Node Reader::application(const QString& named) {
  const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                     "org.freedesktop.DBus", "ListNames"));
  for (const QString& service : reply.arguments().value(0).toStringList()) {
    // Only unique names (":1.N") are tried, so each client's root is asked once. The first whose
    // root's Name equals `named` is returned.
    if (!service.startsWith(':')) continue;
    const Node root{service, "/org/a11y/atspi/accessible/root"};
    if (name(root) == named) return root;
  }
  return {};
}

std::string Reader::clients() {
  const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                     "org.freedesktop.DBus", "ListNames"));
  std::string out;
  for (const QString& service : reply.arguments().value(0).toStringList()) {
    // Unlike application(), this asks every name, well-known ones too, and prints the error name
    // and message where no name came back.
    const QDBusMessage got = call({service, "/org/a11y/atspi/accessible/root"}, "org.freedesktop.DBus.Properties", "Get",
                                  {kAccessible, "Name"});
    out += service.toStdString() + ": " +
           (got.type() == QDBusMessage::ReplyMessage && !got.arguments().isEmpty()
                ? "'" + got.arguments()[0].value<QDBusVariant>().variant().toString().toStdString() + "'"
                : got.errorName().toStdString() + " " + got.errorMessage().toStdString()) +
           "\n";
  }
  return out;
}

Node Reader::find(const Node& from, const std::function<bool(const Node&)>& match, int depth) {
  // Past depth 30 a branch gives an invalid node. A child is tested before its subtree is
  // searched.
  if (depth > 30) return {};
  for (const Node& child : children(from)) {
    if (match(child)) return child;
    const Node found = find(child, match, depth + 1);
    if (found.valid()) return found;
  }
  return {};
}

QStringList Reader::focused(const Node& from, bool* whole) {
  QStringList out;
  // The 4000-node budget is shared across every window's walk. Each visit spends one, so a budget
  // left at 0 or more means at most 4000 nodes were visited and none were skipped.
  int budget = 4000;
  const unsigned before = unanswered;
  for (const Node& window : children(from)) walkFocused(window, 0, &budget, &out);
  if (whole != nullptr) *whole = unanswered == before && budget >= 0;
  return out;
}

std::string Reader::outline(const Node& from, int depth) {
  std::string out;
  if (depth > 12) return out;
  for (const Node& child : children(from)) {
    out += std::string(2 * depth, ' ') + (role(child) + " '" + name(child) + "'").toStdString() + "\n";
    out += outline(child, depth + 1);
  }
  return out;
}

void Reader::walkFocused(const Node& node, int depth, int* budget, QStringList* out) {
  // The budget is spent before the state is read, so a pruned node still counts.
  if (depth > 40 || --*budget < 0) return;
  const quint64 bits = states(node);
  // A node that is not showing is skipped together with its whole subtree, at the cost of one
  // GetState call.
  if (!(bits & (quint64(1) << kShowing))) return;
  if (bits & (quint64(1) << kFocused)) out->append(role(node) + " '" + name(node) + "'");
  for (const Node& child : children(node)) walkFocused(child, depth + 1, budget, out);
}

Desktop::Desktop(bool asNobody) : asNobody(asNobody) {
  if (asNobody && chown(dir.path().c_str(), 65534, 65534) != 0) {
    // start() then fails to make the bus's socket and says so.
  }
  // This socket inside the temp dir is what start() waits for before going on.
  session = "unix:path=" + (dir / "session-bus");
}

Desktop::~Desktop() {
  // The reader is dropped first, so its connection closes before the buses it uses stop. The
  // programs then stop in the reverse of their start order.
  reader_.reset();
  if (launcher) launcher->stop();
  if (sessionBus) sessionBus->stop();
  if (openbox) openbox->stop();
}

std::vector<std::string> Desktop::as(std::vector<std::string> argv) const {
  if (!asNobody) return argv;
  // setpriv runs the command as uid and gid 65534 with no supplementary groups.
  std::vector<std::string> out{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool Desktop::start(std::string* why) {
  using kestrova_testing::poll_until;
  using kestrova_testing::run_program;
  openbox = std::make_unique<kestrova_testing::BackgroundProgram>(
      std::vector<std::string>{"openbox", "--sm-disable"}, dir / "openbox.log");
  // The comma expression sets `why` and returns false.
  if (!openbox->start()) return *why = "openbox did not start", false;
  sessionBus = std::make_unique<kestrova_testing::BackgroundProgram>(
      as({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + session}), dir / "session-bus.log");
  if (!sessionBus->start() ||
      !poll_until([&] { return run_program({"test", "-S", dir / "session-bus"}, nullptr, 5000) == 0; }, 20000)) {
    return *why = "no session bus", false;
  }
  launcher = std::make_unique<kestrova_testing::BackgroundProgram>(
      as({"env", "DBUS_SESSION_BUS_ADDRESS=" + session, "/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}),
      dir / "at-spi.log");
  if (!launcher->start()) return *why = "no at-spi launcher", false;
  std::string address;
  if (!poll_until(
          [&] {
            // Cleared on each try, so a failed try's output never reaches the next check or the
            // error message.
            address.clear();
            return run_program(as({"env", "DBUS_SESSION_BUS_ADDRESS=" + session, "gdbus", "call", "--session", "--dest",
                                   "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                                   "org.a11y.Bus.GetAddress"}),
                               &address, 5000) == 0 &&
                   address.find("unix:") != std::string::npos;
          },
          30000)) {
    return *why = "the accessibility bus has no address: " + address, false;
  }
  // gdbus prints a tuple such as "('unix:path=/tmp/a,guid=x',)". The text between the first two
  // single quotes is kept, here "unix:path=/tmp/a,guid=x".
  address = address.substr(address.find('\'') + 1);
  address = address.substr(0, address.find('\''));
  reader_ = std::make_unique<Reader>(QString::fromStdString(address));
  if (!reader_->connected()) return *why = "the reader cannot connect to " + address, false;
  return true;
}

std::vector<std::string> Desktop::env() const {
  // QT_LINUX_ACCESSIBILITY_ALWAYS_ON makes Qt register its accessibility tree on the bus even when
  // no screen reader is reported as running.
  return {"DBUS_SESSION_BUS_ADDRESS=" + session, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

}  // namespace atspi
