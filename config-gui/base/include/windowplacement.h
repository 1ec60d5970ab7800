// Where the program's windows open: within the available area (the screen less its panels)
// of the screen that holds the window's parent, or, for a window without one, of the
// window the person was working in, else of the primary screen.
#pragma once

#include <QScrollArea>

class QWidget;

// From now on, each time the window is shown it is placed within that area: centred over
// its parent (or the area), or where the person moved it while it was open, moved in
// where it sticks out and shrunk where it is larger (see placeWithinScreen). Whenever one
// of the program's windows that had the keyboard closes, the next one takes it (a modal
// one still open, else the one it opened from, else the main window). When the
// program itself grows the open window (a picture arrived), it is moved back in; a size
// or place the person chose through the window manager is left alone.
void keepWithinScreen(QWidget* window);

// Places the window within that area once, now. A window that is larger than the area
// even at its minimum size gets smaller: its shrinking scroll areas start scrolling, and
// a minimum size set on the window itself is lowered to the area while it is there.
void placeWithinScreen(QWidget* window);

// Holds a window's content (its buttons stay outside): it asks for the content's whole
// room, like a plain container, so the window looks as it would without it, until the
// screen is too small for the window; then it lets the window shrink and scrolls.
class ShrinkingScrollArea : public QScrollArea {
  Q_OBJECT

public:
  explicit ShrinkingScrollArea(QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool isScrolling() const { return scrolling; }
  void setScrolling(bool on);

private:
  QSize aroundContent() const;   // the area's own frame
  QSize contentMinimum() const;
  bool scrolling = false;
};

// Moves the main window's central widget into a shrinking scroll area.
class QMainWindow;
void scrollCentralWidgetWhenCramped(QMainWindow* window);
