#include "windowplacement.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QObject>
#include <QResizeEvent>
#include <QScreen>
#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace {

QWidget* anchorOf(QWidget* window) {
  if (QWidget* parent = window->parentWidget()) return parent->window();
  QWidget* active = QApplication::activeWindow();
  return active && active != window && active->isVisible() ? active : nullptr;
}

// What the window manager adds around the window (title bar, borders); nothing until the
// window was shown with one.
QSize frameExtra(const QWidget* window) {
  return window->frameGeometry().size() - window->geometry().size();
}

struct Area {
  QRect rect;        // the screen's available area
  QSize extra;       // the frame around the window, or around its anchor while its own is unknown
  QWidget* anchor = nullptr;
};

bool areaFor(QWidget* window, Area* out) {
  out->anchor = anchorOf(window);
  QScreen* screen = out->anchor ? out->anchor->screen() : nullptr;
  if (!screen) screen = QGuiApplication::screenAt(window->frameGeometry().center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return false;
  out->rect = screen->availableGeometry();
  out->extra = frameExtra(window);
  if (out->extra.isNull() && out->anchor) out->extra = frameExtra(out->anchor);
  return out->rect.isValid();
}

// Reacts to the window's own events: each showing, and each growth the program made.
class ScreenKeeper : public QObject {
public:
  explicit ScreenKeeper(QWidget* window) : QObject(window), window(window) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Spontaneous events come from the window manager, that is from the person.
    if (watched != window || event->spontaneous()) return false;
    if (event->type() == QEvent::Show) {
      placeWithinScreen(window);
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
  QWidget* window;
};

}  // namespace

void placeWithinScreen(QWidget* window) {
  if (!window || !window->isWindow()) return;
  // The window manager lays out maximised, full-screen and minimised windows.
  if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
  // The size it opens with, children's minimum sizes included.
  if (QLayout* layout = window->layout()) layout->activate();
  Area area;
  if (!areaFor(window, &area)) return;
  const QSize room = area.rect.size() - area.extra;
  if (window->width() > room.width() || window->height() > room.height()) {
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
}

void keepWithinScreen(QWidget* window) {
  if (!window) return;
  // One keeper per window however often this is called.
  if (window->property("keptWithinScreen").toBool()) return;
  window->setProperty("keptWithinScreen", true);
  window->installEventFilter(new ScreenKeeper(window));
}
