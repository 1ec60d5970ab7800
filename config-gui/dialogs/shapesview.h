// The mask editor's two views over one `ShapeModel`: the editing view with the camera
// frame under the shapes, and a quarter-size black-and-white preview of the mask.
#pragma once

#include <QPixmap>
#include <QSize>
#include <QVariant>
#include <QWidget>

#include "accessibleroles.h"
#include "devicepixels.h"

class ShapeModel;
class ShapesController;

class ShapesView : public QWidget {
  Q_OBJECT

public:
  explicit ShapesView(QWidget* parent = nullptr) : QWidget(parent) {}

  // Until activated the views neither paint nor take input.
  virtual void activate() { active = true; }
  bool isActive() const { return active; }

  ShapeModel* model = nullptr;
  ShapesController* controller = nullptr;

protected:
  bool active = false;
};

class ShapesMainView : public ShapesView {
  Q_OBJECT

public:
  // A screen reader tells it as an area to draw on (accessibleroles.h).
  explicit ShapesMainView(QWidget* parent = nullptr) : ShapesView(parent) {
    setAccessibleRole(this, QStringLiteral("canvas"));
  }

  // The size at which the frame is drawn, centred in the view.
  void setViewSize(const QSize& size) {
    viewSize = size;
    update();
  }
  QSize getViewSize() const { return viewSize; }
  // Where the frame is drawn in the view.
  QRect pictureRect() const;
  // The coordinate space in which shapes are stored.
  void setCurrentSize(const QSize& size);
  QSize getCurrentSize() const { return currentSize; }
  // The frame under the shapes (kept by the caller), drawn at the device pixels it covers.
  void setBackground(const QPixmap* pixmap) {
    background = pixmap;
    shownBackground.setPicture(pixmap != nullptr ? pixmap->toImage() : QImage());
    update();
  }
  // The size it asks for (the frame's shape, as large as a screen shows it well); it
  // takes any size its window gives it.
  void setPreferredSize(const QSize& size) {
    preferred = size;
    updateGeometry();
  }
  QSize sizeHint() const override { return preferred.isValid() ? preferred : ShapesView::sizeHint(); }
  // Where the keyboard's pointer is, in shape coordinates (drawn while the view has the
  // focus; a click puts it where it lands).
  QPoint keyboardPointer() const { return pointer; }
  void centreKeyboardPointer() {
    pointer = QPoint(currentSize.width() / 2, currentSize.height() / 2);
    update();
  }

protected:
  // A point of the picture (view pixels from its top-left corner) in shape coordinates.
  QPoint toShape(QPointF p) const;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  // The keys that draw: the arrows move the pointer (Shift: five times as far), Control
  // with them moves what is being edited along; Space presses at the pointer, Backspace
  // takes the last point back. True when the key was one of them.
  bool drawByKey(QKeyEvent* event);
  QPoint pointer{-1, -1};
  // The pointer shows once the keyboard draws (the focus came by Tab, or a key moved it),
  // not over a picture the mouse works on.
  bool keyboardDrawing = false;
  const QPixmap* background = nullptr;
  DevicePixelPicture shownBackground;
  QSize viewSize{-1, -1};
  QSize currentSize{0, 0};
  QSize preferred;
};

class ShapesPreviewView : public ShapesView {
  Q_OBJECT

public:
  // A screen reader tells it as a picture (accessibleroles.h).
  explicit ShapesPreviewView(QWidget* parent = nullptr) : ShapesView(parent) {
    setAccessibleRole(this, QStringLiteral("graphic"));
  }

protected:
  void paintEvent(QPaintEvent* event) override;
};
