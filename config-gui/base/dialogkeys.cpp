#include "dialogkeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QWidget>

namespace {

bool usable(const QPushButton* button) { return button && button->isVisible() && button->isEnabled(); }

}  // namespace

DialogKeys* DialogKeys::install(QWidget* window, const QList<QPushButton*>& defaults, QPushButton* cancel) {
  return new DialogKeys(window, defaults, cancel);
}

DialogKeys::DialogKeys(QWidget* window, const QList<QPushButton*>& defaults, QPushButton* cancel)
    : QObject(window), window(window), cancel(cancel) {
  for (QPushButton* button : defaults) this->defaults << button;
  if (!defaults.isEmpty() && defaults.first()) defaults.first()->setDefault(true);
  window->installEventFilter(this);
}

bool DialogKeys::eventFilter(QObject* watched, QEvent* event) {
  // Key events reach the window only when the widget with the focus (or one between) did
  // not take them: a line edit passes Return on, a list or a text field its own keys not.
  if (watched != window || event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
  if (modifiers != Qt::NoModifier) return false;
  if (key->key() == Qt::Key_Escape) {
    if (usable(cancel)) {
      cancel->click();
    } else {
      window->close();
    }
    return true;
  }
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return pressReturn();
  return false;
}

bool DialogKeys::pressReturn() {
  QWidget* focus = QApplication::focusWidget();
  if (focus && window->isAncestorOf(focus)) {
    if (auto* button = qobject_cast<QPushButton*>(focus); usable(button)) {
      button->click();
      return true;
    }
    // The nearest part of the window with a default button of its own.
    for (QWidget* part = focus->parentWidget(); part && part != window; part = part->parentWidget()) {
      for (QPushButton* button : part->findChildren<QPushButton*>()) {
        if (button->isDefault() && usable(button) && !defaults.contains(button)) {
          button->click();
          return true;
        }
      }
    }
  }
  for (const QPointer<QPushButton>& button : defaults) {
    if (usable(button)) {
      button->click();
      return true;
    }
  }
  return true;
}
