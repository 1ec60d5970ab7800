// A desktop as a screen reader meets it, for tests of the real program on the test's own X
// server: openbox, a private session bus and the accessibility bus (at-spi) its launcher
// starts, both run as the account the program runs as (that bus lets in its own account and
// root), and a reader on that bus that reads the program's tree as a reader or magnifier
// does: roles, names, places, and which controls are told as focused.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace atspi {

struct Node {
  QString service;
  QString path;
  bool valid() const { return !path.isEmpty(); }
  bool operator==(const Node& other) const { return service == other.service && path == other.path; }
};

class Reader {
public:
  explicit Reader(const QString& address);
  ~Reader();
  bool connected() const { return bus.isConnected(); }

  QDBusMessage call(const Node& node, const char* face, const char* method, const QList<QVariant>& args = {});
  QString name(const Node& node);
  QString role(const Node& node);
  std::vector<Node> children(const Node& node);
  // At-spi's state bits (AtspiStateType as bit numbers).
  quint64 states(const Node& node);
  // On the screen (0) or within the window (1).
  QRect extents(const Node& node, uint coordinates);
  // The program's root among the bus's names ("" path when it is not there yet).
  Node application(const QString& named);
  // Every client of the bus with what its root answers for a name, for a failure's message.
  std::string clients();
  // The first node under `from` (depth first) that `match` takes.
  Node find(const Node& from, const std::function<bool(const Node&)>& match, int depth = 0);
  // Every node under `from` told as focused, each as "role 'name'", in the windows on
  // show (a window or control not showing is not walked). `whole` says whether every
  // control answered (a busy program may not, within the reader's patience).
  QStringList focused(const Node& from, bool* whole = nullptr);
  // The tree under `from`, a node a line ("role 'name'"), for a failure's message.
  std::string outline(const Node& from, int depth = 0);

  static constexpr int kFocused = 12;
  static constexpr int kShowing = 25;

private:
  void walkFocused(const Node& node, int depth, int* budget, QStringList* out);
  QDBusConnection bus;
  QString connectionName;
  unsigned unanswered = 0;   // calls that timed out, or found the bus gone
};

class Desktop {
public:
  // `asNobody`: the buses run as uid and gid 65534, as the program then does.
  explicit Desktop(bool asNobody);
  ~Desktop();
  // Starts openbox and the buses; false with `why` said when one did not come up.
  bool start(std::string* why);
  // What the program needs to find the accessibility bus.
  std::vector<std::string> env() const;
  Reader& reader() { return *reader_; }

private:
  std::vector<std::string> as(std::vector<std::string> argv) const;
  bool asNobody;
  kestrova_testing::TempDir dir;
  std::string session;
  std::unique_ptr<kestrova_testing::BackgroundProgram> openbox, sessionBus, launcher;
  std::unique_ptr<Reader> reader_;
};

}  // namespace atspi
