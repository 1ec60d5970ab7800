#include "windowplacement.h"

#include "accessibleroles.h"

#include <QApplication>
#include <QEvent>
#include <QElapsedTimer>
#include <QTimer>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QObject>
#include <QResizeEvent>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

QWidget* anchorOf(QWidget* window) {
  if (QWidget* parent = window->parentWidget()) return parent->window();
  QWidget* active = QApplication::activeWindow();
  if (active && active != window && active->isVisible()) return active;
  // None is active yet (the window manager gives the focus back late after a menu closed,
  // or the program is starting): the program's main window.
  if (qobject_cast<QMainWindow*>(window) != nullptr) return nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top != window && top->isVisible() && qobject_cast<QMainWindow*>(top) != nullptr) return top;
  }
  return nullptr;
}

// A window without a parent opens as a dialog of the one it opens from: the window manager
// keeps it above that window (a modal one above the window it blocks) and places it there.
void openAsDialogOf(QWidget* window, QWidget* anchor) {
  if (window->parentWidget() != nullptr || qobject_cast<QMainWindow*>(window) != nullptr) return;
  QWindow* handle = window->windowHandle();
  if (handle == nullptr) return;
  QWindow* over = anchor != nullptr ? anchor->windowHandle() : nullptr;
  // Never a window of its own dialogs.
  for (QWindow* up = over; up != nullptr; up = up->transientParent()) {
    if (up == handle) return;
  }
  handle->setTransientParent(over);
}

// What the window manager adds around the window (title bar, borders); nothing until the
// window was shown with one.
QSize frameExtra(const QWidget* window) {
  return window->frameGeometry().size() - window->geometry().size();
}

// The toolkit may work a frame out from a window tree the manager is still changing, and
// keep a figure below nothing: a frame is there, its size unknown.
bool frameKnown(const QSize& extra) { return !extra.isNull() && extra.width() >= 0 && extra.height() >= 0; }
bool frameMiscounted(const QSize& extra) { return extra.width() < 0 || extra.height() < 0; }

// The window's frame on the screen: where the toolkit miscounted it, the window with the
// frame taken for it around.
QRect outerRect(const QWidget* window, const QSize& extra) {
  if (!frameMiscounted(frameExtra(window))) return window->frameGeometry();
  return QRect(window->frameGeometry().topLeft(), window->size() + extra);
}

// Set on a window while it is being placed: the sizes set then come back as resize events.
const char kPlacing[] = "kestrovaPlacing";

bool isPlacing(const QWidget* window) { return window->property(kPlacing).toBool(); }

struct Area {
  QRect rect;        // the screen's available area
  QSize extra;       // the frame around the window, or an estimate of it while it is unknown
  QWidget* anchor = nullptr;
};

bool areaFor(QWidget* window, Area* out) {
  out->anchor = anchorOf(window);
  QScreen* screen = out->anchor ? out->anchor->screen() : nullptr;
  if (!screen) screen = QGuiApplication::screenAt(window->frameGeometry().center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return false;
  out->rect = screen->availableGeometry();
  // At a fractional scale the frame's sizes and places are rounded to the screen's pixels
  // (each way by up to one): a pixel kept free on each side keeps an edge from sticking out.
  const qreal ratio = screen->devicePixelRatio();
  if (ratio != std::floor(ratio)) out->rect.adjust(1, 1, -1, -1);
  // The toolkit may learn a window's frame late, or (its answer cached before the window
  // manager drew the frame) not at all: until it knows, the frame of the window this one
  // opens from stands in, else the one last seen around any of the program's windows (a
  // window manager draws them alike).
  static QSize lastSeen(0, 0);
  const QSize own = frameExtra(window);
  out->extra = own;
  if (frameKnown(own)) {
    lastSeen = own;
  } else if (out->anchor && frameKnown(frameExtra(out->anchor))) {
    out->extra = frameExtra(out->anchor);
  } else if (!(window->windowFlags() & Qt::FramelessWindowHint)) {
    out->extra = lastSeen;
    // A frame is there but none was seen yet: room for a title bar and borders as window
    // managers draw them, rather than an edge below the screen.
    if (out->extra.isNull() && frameMiscounted(own)) out->extra = QSize(16, 48);
  } else {
    out->extra = QSize(0, 0);
  }
  return out->rect.isValid();
}

// Reacts to the window's own events: each showing, and each growth the program made.
class ScreenKeeper : public QObject {
public:
  explicit ScreenKeeper(QWidget* window) : QObject(window), window(window) {
    settling.setInterval(50);
    connect(&settling, &QTimer::timeout, this, [this] { settle(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Spontaneous events come from the window manager, that is from the person.
    if (watched != window || event->spontaneous()) return false;
    if (event->type() == QEvent::Show) {
      openAsDialogOf(window, anchorOf(window));
      placeWithinScreen(window);
      sinceShown.start();
      sinceFramed.invalidate();
      settling.start();
    } else if (event->type() == QEvent::Resize && window->isVisible()) {
      const auto* resize = static_cast<QResizeEvent*>(event);
      const QSize old = resize->oldSize();
      const bool grew = old.isValid() && (resize->size().width() > old.width() ||
                                          resize->size().height() > old.height());
      Area area;
      if (grew && areaFor(window, &area)) {
        const QPoint at = window->frameGeometry().topLeft();
        // A window the person left partly outside stays where it is.
        const bool wasWithin = area.rect.contains(QRect(at, old + area.extra));
        if (wasWithin && !area.rect.contains(QRect(at, resize->size() + area.extra))) {
          placeWithinScreen(window);
        }
      }
    }
    return false;
  }

private:
  // The window manager puts its frame around the window after the window shows, and no
  // event says when; the window was placed without knowing it (or the manager took the
  // place for the inner edge), and is placed again once it is known: a title bar above the
  // screen or a bottom edge below it otherwise. This goes on for a moment after the frame
  // is known, as the manager may answer the first placing late.
  void settle() {
    if (!window->isVisible() || sinceShown.hasExpired(15000) ||
        (sinceFramed.isValid() && sinceFramed.hasExpired(1500))) {
      settling.stop();
      return;
    }
    if (frameExtra(window).isNull() || isPlacing(window)) return;
    if (!sinceFramed.isValid()) sinceFramed.start();
    Area area;
    if (areaFor(window, &area) && !area.rect.contains(outerRect(window, area.extra))) placeWithinScreen(window);
  }

  QWidget* window;
  QTimer settling;
  QElapsedTimer sinceShown;
  QElapsedTimer sinceFramed;
};

// Window properties holding a minimum size lowered to a screen that was too small for it.
const char kLoweredWidth[] = "kestrovaLoweredMinimumWidth";
const char kLoweredHeight[] = "kestrovaLoweredMinimumHeight";

void activateLayout(QWidget* window) {
  if (QLayout* layout = window->layout()) layout->activate();
}

bool exceeds(const QSize& size, const QSize& room) {
  return size.width() > room.width() || size.height() > room.height();
}

// The window's minimum size as it is on a large enough screen, and, where that is larger
// than the room, the smaller one it gets while it is there.
void fitMinimumTo(QWidget* window, const QSize& room) {
  const auto areas = window->findChildren<ShrinkingScrollArea*>();
  const QVariant width = window->property(kLoweredWidth);
  const QVariant height = window->property(kLoweredHeight);
  window->setProperty(kLoweredWidth, QVariant());
  window->setProperty(kLoweredHeight, QVariant());
  if (width.isValid()) window->setMinimumWidth(width.toInt());
  if (height.isValid()) window->setMinimumHeight(height.toInt());
  // Their content may have changed since the window's layout last asked them (a picture
  // set just before showing): it asks again now, not after the window showed.
  for (ShrinkingScrollArea* area : areas) {
    area->setScrolling(false);
    area->updateGeometry();
  }
  activateLayout(window);
  if (!exceeds(window->minimumSize(), room)) return;
  for (ShrinkingScrollArea* area : areas) area->setScrolling(true);
  activateLayout(window);
  // What is still too large was set on the window itself (or the window has nothing that
  // scrolls): it gives way to the screen, the content keeping the room there is.
  const QSize minimum = window->minimumSize();
  if (minimum.width() > room.width()) {
    window->setProperty(kLoweredWidth, minimum.width());
    window->setMinimumWidth(room.width());
  }
  if (minimum.height() > room.height()) {
    window->setProperty(kLoweredHeight, minimum.height());
    window->setMinimumHeight(room.height());
  }
}

}  // namespace

ShrinkingScrollArea::ShrinkingScrollArea(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  // The controls inside take the focus, and are scrolled into view when they do; the
  // area itself is a stop of its own only while it scrolls, so that the keyboard can
  // scroll content that has no control (arrows, Page Up and Page Down).
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(tr("Window content"));
}

QSize ShrinkingScrollArea::aroundContent() const {
  const QMargins margins = contentsMargins();
  return QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize ShrinkingScrollArea::contentMinimum() const {
  const QWidget* content = widget();
  if (!content) return QScrollArea::minimumSizeHint();
  return content->minimumSizeHint().expandedTo(content->minimumSize()) + aroundContent();
}

QSize ShrinkingScrollArea::minimumSizeHint() const {
  return scrolling ? QScrollArea::minimumSizeHint() : contentMinimum();
}

QSize ShrinkingScrollArea::sizeHint() const {
  const QWidget* content = widget();
  if (!content) return QScrollArea::sizeHint();
  // Not capped as a plain scroll area's is: the window opens as large as its content.
  return (content->sizeHint() + aroundContent()).expandedTo(contentMinimum());
}

bool ShrinkingScrollArea::eventFilter(QObject* watched, QEvent* event) {
  const bool done = QScrollArea::eventFilter(watched, event);
  // The content's own room changed (a picture arrived): so does what the area asks for.
  if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
  return done;
}

void ShrinkingScrollArea::setScrolling(bool on) {
  if (scrolling == on) return;
  scrolling = on;
  setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
  updateGeometry();
}

void scrollCentralWidgetWhenCramped(QMainWindow* window) {
  QWidget* content = window->takeCentralWidget();
  if (!content) return;
  auto* area = new ShrinkingScrollArea(window);
  area->setObjectName(content->objectName() + "ScrollArea");
  area->setWidget(content);
  window->setCentralWidget(area);
}

void placeWithinScreen(QWidget* window) {
  if (!window || !window->isWindow()) return;
  // The window manager lays out maximised, full-screen and minimised windows.
  if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
  if (isPlacing(window)) return;
  Area area;
  if (!areaFor(window, &area)) return;
  window->setProperty(kPlacing, true);
  const QSize room = area.rect.size() - area.extra;
  // The size it opens with, children's minimum sizes included.
  fitMinimumTo(window, room);
  if (exceeds(window->size(), room)) {
    window->resize(window->size().boundedTo(room).expandedTo(window->minimumSize()));
  }
  const QSize outer = window->size() + area.extra;
  const bool placed = window->testAttribute(Qt::WA_Moved);
  QPoint at = window->frameGeometry().topLeft();
  if (!placed) {
    const QPoint centre = area.anchor ? area.anchor->frameGeometry().center() : area.rect.center();
    at = centre - QPoint(outer.width() / 2, outer.height() / 2);
  }
  // Larger than the area even at its minimum size: its top left corner (title bar,
  // first controls) stays on the screen.
  at.setX(std::max(area.rect.left(), std::min(at.x(), area.rect.right() + 1 - outer.width())));
  at.setY(std::max(area.rect.top(), std::min(at.y(), area.rect.bottom() + 1 - outer.height())));
  if (!placed || at != window->frameGeometry().topLeft()) window->move(at);
  window->setProperty(kPlacing, QVariant());
}

void keepWithinScreen(QWidget* window) {
  if (!window) return;
  // Each window is told to a screen reader as what it is (installed once).
  exposeAccessibleRoles();
  exposeOwnInterfaces();
  // One keeper per window however often this is called.
  if (window->property("keptWithinScreen").toBool()) return;
  window->setProperty("keptWithinScreen", true);
  // Every window but the main one opens as a dialog of the window it opens from, and the
  // X server is told whose only for a dialog's type (else it is a normal window of its own).
  if (window->windowType() == Qt::Window && qobject_cast<QMainWindow*>(window) == nullptr && !window->isVisible()) {
    window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
  }
  window->installEventFilter(new ScreenKeeper(window));
}
