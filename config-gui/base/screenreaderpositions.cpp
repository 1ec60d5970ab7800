#include "screenreaderpositions.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cmath>

namespace {

// Qt's connection to the screen reader's bus and the path of its accessible objects.
const char kConnection[] = "a11y";
const char kObjects[] = "/org/a11y/atspi/accessible";
const char kComponent[] = "org.a11y.atspi.Component";
const char kText[] = "org.a11y.atspi.Text";
const char kImage[] = "org.a11y.atspi.Image";
const char kAccessible[] = "org.a11y.atspi.Accessible";
const char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr uint kScreenCoordinates = 0;

struct Extents {
  int x = 0, y = 0, width = 0, height = 0;
};

QDBusArgument& operator<<(QDBusArgument& out, const Extents& e) {
  out.beginStructure();
  out << e.x << e.y << e.width << e.height;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Extents& e) {
  in.beginStructure();
  in >> e.x >> e.y >> e.width >> e.height;
  in.endStructure();
  return in;
}

}  // namespace

Q_DECLARE_METATYPE(Extents)

namespace {

QAccessibleInterface* interfaceAt(const QString& path) {
  const QString tail = path.mid(int(qstrlen(kObjects)) + 1);
  if (tail == QLatin1String("root")) return QAccessible::queryAccessibleInterface(qApp);
  bool ok = false;
  const QAccessible::Id id = tail.toUInt(&ok);
  return ok ? QAccessible::accessibleInterface(id) : nullptr;
}

// The window (a widget of its own on the screen) holding the object.
QAccessibleInterface* windowOf(QAccessibleInterface* node) {
  for (QAccessibleInterface* up = node; up != nullptr; up = up->parent()) {
    if (up->window() != nullptr && up->object() != nullptr && up->object()->isWidgetType() &&
        static_cast<QWidget*>(up->object())->isWindow()) {
      return up;
    }
  }
  return nullptr;
}

QScreen* screenOf(QAccessibleInterface* node) {
  QWindow* window = node != nullptr ? node->window() : nullptr;
  QScreen* screen = window != nullptr ? window->screen() : nullptr;
  return screen != nullptr ? screen : QGuiApplication::primaryScreen();
}

// Scaled pixels to the screen's own: the screen's origin stays, distances grow by the
// scale (the screen's pixel ratio: the X screen's own is 1).
QRect toScreenPixels(const QRect& rect, QScreen* screen, bool fromOrigin) {
  const qreal scale = screen != nullptr ? screen->devicePixelRatio() : 1;
  const QPoint origin = fromOrigin && screen != nullptr ? screen->geometry().topLeft() : QPoint();
  const QPointF topLeft = QPointF(rect.topLeft() - origin) * scale + QPointF(origin);
  const QPointF bottomRight = QPointF(rect.topLeft() + QPoint(rect.width(), rect.height()) - origin) * scale + QPointF(origin);
  const QPoint a(qRound(topLeft.x()), qRound(topLeft.y()));
  const QPoint b(qRound(bottomRight.x()), qRound(bottomRight.y()));
  return QRect(a, QSize(b.x() - a.x(), b.y() - a.y()));
}

QPoint toScaledPixels(const QPoint& point, QScreen* screen, bool fromOrigin) {
  const qreal scale = screen != nullptr ? screen->devicePixelRatio() : 1;
  const QPoint origin = fromOrigin && screen != nullptr ? screen->geometry().topLeft() : QPoint();
  const QPointF p = QPointF(point - origin) / scale + QPointF(origin);
  return QPoint(int(std::floor(p.x())), int(std::floor(p.y())));
}

// `rect` (global, scaled pixels) as the bus asks for it: on the screen, or within the
// object's window.
QRect asAsked(const QRect& rect, QAccessibleInterface* node, uint coordinates) {
  QScreen* screen = screenOf(node);
  if (coordinates == kScreenCoordinates) return toScreenPixels(rect, screen, true);
  QAccessibleInterface* window = windowOf(node);
  const QPoint corner = window != nullptr ? window->rect().topLeft() : QPoint();
  return toScreenPixels(rect.translated(-corner), screen, false);
}

// A point the bus gives (screen's pixels, on the screen or in the object's window), in
// the program's scaled pixels of the same kind.
QPoint fromAsked(int x, int y, QAccessibleInterface* node, uint coordinates) {
  return toScaledPixels(QPoint(x, y), screenOf(node), coordinates == kScreenCoordinates);
}

class ScreenPixelObjects : public QDBusVirtualObject {
public:
  explicit ScreenPixelObjects(QDBusVirtualObject* qtObjects) : qtObjects(qtObjects) {}

  QString introspect(const QString& path) const override {
    return qtObjects ? qtObjects->introspect(path) : QString();
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (!qtObjects) return false;
    if (!answer(message, connection)) return qtObjects->handleMessage(message, connection);
    return true;
  }

  QDBusVirtualObject* wrapped() const { return qtObjects; }

private:
  // The calls about places and sizes; false for the rest, which Qt answers as it is.
  bool answer(const QDBusMessage& message, const QDBusConnection& connection) {
    const QString face = message.interface();
    const QString call = message.member();
    const QList<QVariant> in = message.arguments();
    QAccessibleInterface* node = interfaceAt(message.path());
    if (node == nullptr || !node->isValid()) return false;
    const auto reply = [&](const QList<QVariant>& out) {
      connection.send(message.createReply(out));
      return true;
    };
    const auto extents = [](const QRect& r) {
      return QVariant::fromValue(Extents{r.x(), r.y(), r.width(), r.height()});
    };
    if (face == QLatin1String(kProperties) && call == QLatin1String("Get") && in.size() == 2 &&
        in[0].toString() == QLatin1String(kAccessible) && in[1].toString() == QLatin1String("Name")) {
      const QString name = nameForScreenReader(node);
      if (name == node->text(QAccessible::Name)) return false;
      return reply({QVariant::fromValue(QDBusVariant(name))});
    }
    if (face == QLatin1String(kComponent) || face == QLatin1String(kImage)) {
      const bool image = face == QLatin1String(kImage);
      if ((call == QLatin1String(image ? "GetImageExtents" : "GetExtents")) && in.size() == 1) {
        return reply({extents(asAsked(node->rect(), node, in[0].toUInt()))});
      }
      if (call == QLatin1String(image ? "GetImagePosition" : "GetPosition") && in.size() == 1) {
        const QRect r = asAsked(node->rect(), node, in[0].toUInt());
        return reply({r.x(), r.y()});
      }
      if (call == QLatin1String(image ? "GetImageSize" : "GetSize")) {
        const QRect r = asAsked(node->rect(), node, kScreenCoordinates);
        return reply({r.width(), r.height()});
      }
      if (!image && (call == QLatin1String("Contains") || call == QLatin1String("GetAccessibleAtPoint")) &&
          in.size() == 3) {
        const QPoint p = fromAsked(in[0].toInt(), in[1].toInt(), node, in[2].toUInt());
        QDBusMessage scaled = message;
        scaled.setArguments({p.x(), p.y(), in[2]});
        return qtObjects->handleMessage(scaled, connection);
      }
      return false;
    }
    if (face == QLatin1String(kText)) {
      QAccessibleTextInterface* text = node->textInterface();
      if (text == nullptr) return false;
      if (call == QLatin1String("GetCharacterExtents") && in.size() == 2) {
        const QRect r = asAsked(text->characterRect(in[0].toInt()), node, in[1].toUInt());
        return reply({r.x(), r.y(), r.width(), r.height()});
      }
      if (call == QLatin1String("GetRangeExtents") && in.size() == 3) {
        // The caller's range is cut to the text's characters: a range of the whole int
        // span would hold the window's thread for billions of turns.
        QRect whole;
        const int first = std::max(0, in[0].toInt());
        const int end = std::min(in[1].toInt(), text->characterCount());
        for (int i = first; i < end; ++i) {
          whole = whole.united(text->characterRect(i));
        }
        return reply({extents(asAsked(whole, node, in[2].toUInt()))});
      }
      if (call == QLatin1String("GetOffsetAtPoint") && in.size() == 3) {
        const QPoint p = fromAsked(in[0].toInt(), in[1].toInt(), node, in[2].toUInt());
        QDBusMessage scaled = message;
        scaled.setArguments({p.x(), p.y(), in[2]});
        return qtObjects->handleMessage(scaled, connection);
      }
    }
    return false;
  }

  QPointer<QDBusVirtualObject> qtObjects;
};

// Wraps Qt's object once its connection is there; looks again while the program runs, as
// Qt makes the connection late and registers its object anew when a screen reader starts.
void wrapWhenThere() {
  QDBusConnection bus(QString::fromLatin1(kConnection));
  if (!bus.isConnected()) return;
  const QString path = QString::fromLatin1(kObjects);
  QObject* registered = bus.objectRegisteredAt(path);
  auto* qtObjects = qobject_cast<QDBusVirtualObject*>(registered);
  if (qtObjects == nullptr || dynamic_cast<ScreenPixelObjects*>(qtObjects) != nullptr) return;
  bus.unregisterObject(path, QDBusConnection::UnregisterNode);
  auto* ours = new ScreenPixelObjects(qtObjects);
  ours->setParent(qtObjects);   // goes with Qt's own
  if (!bus.registerVirtualObject(path, ours, QDBusConnection::SubPath)) {
    // Qt's object back as it was.
    delete ours;
    bus.registerVirtualObject(path, qtObjects, QDBusConnection::SubPath);
  }
}

}  // namespace

void answerScreenReaderInScreenPixels() {
  static bool started = false;
  if (started || qApp == nullptr) return;
  started = true;
  qDBusRegisterMetaType<Extents>();
  // Cheap (a look-up in a table of names) and only once a second.
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [] { wrapWhenThere(); });
  timer->start(1000);
  QTimer::singleShot(0, qApp, [] { wrapWhenThere(); });
}

QString nameForScreenReader(QAccessibleInterface* node) {
  if (node == nullptr || !node->isValid()) return QString();
  const QString own = node->text(QAccessible::Name);
  if (!own.isEmpty()) return own;
  // The corner of a table's headers, which Qt lists as the table's first item, unnamed.
  QAccessibleInterface* up = node->parent();
  if (node->role() == QAccessible::Pane && up != nullptr && up->role() == QAccessible::Table &&
      up->indexOfChild(node) == 0) {
    return QStringLiteral("Table corner");
  }
  return own;
}
