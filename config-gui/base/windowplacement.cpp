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
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

// The window manager's frame around the window (title bar, borders) as the toolkit has it
// now, asked of the window itself: the widget keeps the figure it had at its last move or
// resize, which may be from before the manager drew the frame. Nothing while none is known.
// A manager draws at the top or the left (a title bar, a border); a figure only on the right
// or at the bottom is the toolkit comparing a size it asked for with one the X server has
// not confirmed yet (seen with no window manager at all), not a frame. A side counted below
// nothing (a window tree the manager is still changing) is taken as wide as the left border.
QMargins knownFrame(const QWidget* window) {
  const QWindow* handle = window->windowHandle();
  if (handle == nullptr || (window->windowFlags() & Qt::FramelessWindowHint)) return {};
  const QMargins frame = handle->frameMargins();
  if (frame.left() <= 0 && frame.top() <= 0) return {};
  const int border = std::max(frame.left(), 0);
  return QMargins(border, std::max(frame.top(), 0), frame.right() < 0 ? border : frame.right(),
                  frame.bottom() < 0 ? border : frame.bottom());
}

QSize extraOf(const QMargins& frame) {
  return QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
}

// Set on a window while it is being placed: the sizes set then come back as resize events.
const char kPlacing[] = "kestrovaPlacing";

bool isPlacing(const QWidget* window) { return window->property(kPlacing).toBool(); }

struct Area {
  QRect rect;        // the screen's available area
  QMargins frame;    // the frame around the window, or an estimate of it while it is unknown
  bool framed = false;   // the frame is the window's own, known
  QSize extra;       // what the frame adds to the window's size
  QWidget* anchor = nullptr;
};

// The window with its frame on the screen. Until its frame is known, the window stands
// where the corner of its frame is to go.
QRect outerRect(const QWidget* window, const Area& area) {
  if (area.framed) return window->geometry().marginsAdded(area.frame);
  return QRect(window->geometry().topLeft(), window->size() + area.extra);
}

// Puts the corner of the window's frame at `at`. QWidget::move() finds the window's own
// corner from the widget's figure for the frame, which may lag the window's.
void moveFrameTo(QWidget* window, const QPoint& at, const Area& area) {
  const QPoint inner = area.framed ? at + QPoint(area.frame.left(), area.frame.top()) : at;
  window->move(inner - (window->geometry().topLeft() - window->pos()));
}

// The corner of a window of `outer` size (its frame included) centred over the anchor,
// or over the area without one.
QPoint centredCorner(const Area& area, const QSize& outer) {
  const QPoint centre =
      area.anchor ? area.anchor->geometry().marginsAdded(knownFrame(area.anchor)).center() : area.rect.center();
  return centre - QPoint(outer.width() / 2, outer.height() / 2);
}

// `at` moved in so that the window lies within the area; larger than the area even at
// its minimum size, its top left corner (title bar, first controls) stays on the screen.
QPoint withinArea(QPoint at, const Area& area, const QSize& outer) {
  at.setX(std::max(area.rect.left(), std::min(at.x(), area.rect.right() + 1 - outer.width())));
  at.setY(std::max(area.rect.top(), std::min(at.y(), area.rect.bottom() + 1 - outer.height())));
  return at;
}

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
  // The toolkit may learn a window's frame late: until it knows, the frame of the window
  // this one opens from stands in, else the one last seen around any of the program's
  // windows (a window manager draws them alike).
  static QMargins lastSeen;
  out->frame = knownFrame(window);
  out->framed = !out->frame.isNull();
  if (out->framed) {
    lastSeen = out->frame;
  } else if (out->anchor && !knownFrame(out->anchor).isNull()) {
    out->frame = knownFrame(out->anchor);
  } else if (!(window->windowFlags() & Qt::FramelessWindowHint)) {
    out->frame = lastSeen;
  }
  out->extra = extraOf(out->frame);
  return out->rect.isValid();
}

// A minimum size set on the window itself (the wizard's, by whoever opens it) is a least
// size: where its content needs more, the layout would cut its labels at both edges ("x
// Image Storage", "Volume size unknowr"). The content's need, where that is more.
QSize contentMinimum(const QWidget* window) {
  const QLayout* layout = window->layout();
  if (layout == nullptr || layout->sizeConstraint() != QLayout::SetDefaultConstraint) return window->minimumSize();
  // (Never past a maximum set on it: a window of a fixed size was laid out for it.)
  return window->minimumSize().expandedTo(layout->totalMinimumSize().boundedTo(window->maximumSize()));
}

// Set on a window whose minimum size was lowered to a screen too small for it.
const char kLoweredWidth[] = "kestrovaLoweredMinimumWidth";
const char kLoweredHeight[] = "kestrovaLoweredMinimumHeight";

bool outgrowsItsMinimum(const QWidget* window) {
  if (window->property(kLoweredWidth).isValid() || window->property(kLoweredHeight).isValid()) return false;
  return contentMinimum(window) != window->minimumSize();
}

// Reacts to the window's own events: each showing, each growth the program made, and while
// the window settles on the screen, each move and resize.
class ScreenKeeper : public QObject {
public:
  explicit ScreenKeeper(QWidget* window) : QObject(window), window(window) {
    settling.setInterval(50);
    connect(&settling, &QTimer::timeout, this, [this] { settle(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window) return false;
    // The window manager moves the window as it puts its frame around it.
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && settling.isActive()) settle();
    // A move of the window on show that is not the placing's own puts it where it is meant
    // to be: the program's, or once it settled, the window manager's, that is the
    // person's. (A manager also moves a window as it takes its frame away on hiding: not
    // on show then.)
    if (event->type() == QEvent::Move && window->isVisible() && !isPlacing(window) &&
        (!event->spontaneous() || !settling.isActive())) {
      personPlaced = true;
      leftAt = window->pos();
    }
    // Other spontaneous events come from the window manager, that is from the person.
    if (event->spontaneous()) return false;
    if (event->type() == QEvent::Show) {
      openAsDialogOf(window, anchorOf(window));
      // Each time it opens it opens over the window it opens from, unless the person put
      // it elsewhere: then where they left it. Where it stood while hidden says nothing
      // (a manager may have moved it to a corner of the screen as it took its frame away).
      centred = !personPlaced;
      if (centred) {
        window->setAttribute(Qt::WA_Moved, false);
      } else if (window->pos() != leftAt) {
        window->move(leftAt);
      }
      placeWithinScreen(window);
      // Over every window, as a manager would put it: a window shown again keeps its old
      // place in the stack, which may be under a window raised while it was hidden.
      window->raise();
      sinceShown.start();
      sinceFramed.invalidate();
      lastFrame = QMargins();
      settling.start();
    } else if (event->type() == QEvent::LayoutRequest && window->isVisible() && !isPlacing(window)) {
      // Its content needs more room than a minimum set on the window leaves it (a note that
      // came after it showed): it grows (kept on the screen as any growth, below).
      if (QLayout* layout = window->layout()) layout->activate();
      if (outgrowsItsMinimum(window)) window->setMinimumSize(contentMinimum(window));
    } else if (event->type() == QEvent::Resize && window->isVisible()) {
      const auto* resize = static_cast<QResizeEvent*>(event);
      const QSize old = resize->oldSize();
      const bool grew = old.isValid() && (resize->size().width() > old.width() ||
                                          resize->size().height() > old.height());
      Area area;
      if (grew && areaFor(window, &area)) {
        const QPoint at = outerRect(window, area).topLeft();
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
  // event says when the toolkit learns it; the window was placed without knowing it (or the
  // manager took the place for the inner edge), and is placed again once it is known: a
  // title bar above the screen or a bottom edge below it otherwise. This goes on for a
  // moment after the frame is known, or changed (a loaded manager may answer the first
  // placing late), and ends at most a while after the window showed; later moves are the
  // person's, and left alone.
  void settle() {
    if (!window->isVisible() || sinceShown.hasExpired(kSettleLimitMs) ||
        (sinceFramed.isValid() && sinceFramed.hasExpired(kAfterFrameMs))) {
      settling.stop();
      return;
    }
    if (isPlacing(window)) return;
    const QMargins frame = knownFrame(window);
    if (frame.isNull()) return;
    if (frame != lastFrame) {
      lastFrame = frame;
      sinceFramed.start();
    }
    Area area;
    if (!areaFor(window, &area)) return;
    if (!area.rect.contains(outerRect(window, area))) {
      placeWithinScreen(window);
      return;
    }
    if (centred && !personPlaced) {
      // Centred when it showed: a window manager that placed it elsewhere (in a corner, as
      // one does with a window whose place it took for its own to choose) or a window it
      // opened over that was itself still being placed does not leave it there.
      const QSize outer = window->size() + area.extra;
      const QPoint at = withinArea(centredCorner(area, outer), area, outer);
      const QPoint now = outerRect(window, area).topLeft();
      // (Off by the frame's sides at most is the frame counted while the manager was adding
      // it; a window off by more, a corner a loaded manager chose, is moved back.)
      const int slackX = std::max(8, area.extra.width());
      const int slackY = std::max(8, area.extra.height());
      if (std::abs(at.x() - now.x()) > slackX || std::abs(at.y() - now.y()) > slackY) {
        window->setProperty(kPlacing, true);
        moveFrameTo(window, at, area);
        window->setProperty(kPlacing, QVariant());
      }
    }
  }

  static constexpr qint64 kSettleLimitMs = 15000;
  static constexpr qint64 kAfterFrameMs = 1500;
  QWidget* window;
  QTimer settling;
  QElapsedTimer sinceShown;
  QElapsedTimer sinceFramed;
  QMargins lastFrame;   // the frame last seen while settling
  bool centred = false;  // placed in the middle of its anchor (or the area) as it showed
  bool personPlaced = false;   // the person moved it since it first showed
  QPoint leftAt;               // where they left it
};

// The window the keyboard goes to once `closed` closed: a modal one still open, else the
// one it opened from, else the main window.
QWidget* nextWindowAfter(QWidget* closed) {
  const auto usable = [closed](QWidget* w) { return w != nullptr && w != closed && w->isVisible() && w->isWindow(); };
  if (QWidget* modal = QApplication::activeModalWidget(); usable(modal)) return modal;
  if (const QWindow* handle = closed->windowHandle(); handle != nullptr && handle->transientParent() != nullptr) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->windowHandle() == handle->transientParent() && usable(top)) return top;
    }
  }
  if (closed->parentWidget() != nullptr && usable(closed->parentWidget()->window())) return closed->parentWidget()->window();
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (qobject_cast<QMainWindow*>(top) != nullptr && usable(top)) return top;
  }
  return nullptr;
}

// Whenever one of the program's windows that had the keyboard closes, the next one takes
// it: a window manager now and then leaves the keyboard with no window, and the person
// could then do nothing without the mouse. Only where none has it a moment later: a window
// the manager or the program chose keeps it. (Another program the person turned to within
// that moment would lose it again: the moment is short.)
class KeyboardHandOver : public QObject {
public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->isWidgetType()) return false;
    // The window that had the keyboard last (Qt may take it away before the window's Hide).
    if (event->type() == QEvent::WindowActivate && static_cast<QWidget*>(watched)->isWindow()) {
      lastActive = static_cast<QWidget*>(watched);
    }
    // A window shown after the close is the one the keyboard goes to: the manager may take
    // longer than the moment to activate it, and the closed one's next must not cover it.
    if (event->type() == QEvent::Show && static_cast<QWidget*>(watched)->isWindow() &&
        static_cast<QWidget*>(watched)->windowType() != Qt::Popup &&
        static_cast<QWidget*>(watched)->windowType() != Qt::ToolTip) {
      ++shown;
    }
    if (event->type() != QEvent::Hide || event->spontaneous()) return false;
    auto* closed = static_cast<QWidget*>(watched);
    if (!closed->isWindow() || closed->windowType() == Qt::Popup || closed->windowType() == Qt::ToolTip) return false;
    if (closed != lastActive || (QApplication::activeWindow() != nullptr && QApplication::activeWindow() != closed)) {
      return false;
    }
    QPointer<QWidget> was(closed);
    const unsigned shownAtClose = shown;
    QTimer::singleShot(kHandOverMs, qApp, [this, was, shownAtClose] {
      if (QApplication::activeWindow() != nullptr) return;
      if (shown != shownAtClose) return;
      if (was && was->isVisible()) return;
      QWidget* next = was ? nextWindowAfter(was) : QApplication::activeModalWidget();
      if (next == nullptr || !next->isVisible()) return;
      next->raise();
      next->activateWindow();
    });
    return false;
  }

private:
  static constexpr int kHandOverMs = 250;
  QPointer<QWidget> lastActive;
  unsigned shown = 0;   // windows shown so far
};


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
  // Never less than its content needs (see contentMinimum).
  if (contentMinimum(window) != window->minimumSize()) window->setMinimumSize(contentMinimum(window));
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
  const QPoint was = outerRect(window, area).topLeft();
  const QPoint at = withinArea(placed ? was : centredCorner(area, outer), area, outer);
  if (!placed || at != was) moveFrameTo(window, at, area);
  window->setProperty(kPlacing, QVariant());
}

void keepWithinScreen(QWidget* window) {
  if (!window) return;
  // Each window is told to a screen reader as what it is (installed once).
  exposeAccessibleRoles();
  exposeOwnInterfaces();
  // The keyboard goes on to the next window whenever one closes (installed once).
  static bool handingOver = false;
  if (!handingOver) {
    handingOver = true;
    qApp->installEventFilter(new KeyboardHandOver);
  }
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
