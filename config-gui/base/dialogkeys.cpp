#include "dialogkeys.h"

#include "keyboardrows.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QChildEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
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
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    if (button->window() != window) continue;
    if (button->isDefault() && !defaults.contains(button)) partDefaults << button;
    watch(button);
  }
  window->installEventFilter(this);
  // The focus moves between windows and within this one.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    if ((old && old->window() == this->window) || (now && now->window() == this->window)) redrawSoon();
    // A focused list whose rows take Return takes it only while it has a row (its rows may
    // arrive after the focus did, or go): the default is drawn anew as that changes.
    auto* list = qobject_cast<QAbstractItemView*>(now);
    QItemSelectionModel* rows = list != nullptr ? list->selectionModel() : nullptr;
    if (rows != nullptr && list->window() == this->window && list->property(kReturnActsOnRow).toBool() &&
        !rows->property("kestrovaDefaultFollowsRow").toBool()) {
      rows->setProperty("kestrovaDefaultFollowsRow", true);
      connect(rows, &QItemSelectionModel::currentChanged, this,
              [this](const QModelIndex& now, const QModelIndex& before) {
                if (now.isValid() != before.isValid()) redrawSoon();
              });
    }
  });
  redraw();
}

void DialogKeys::watch(QPushButton* button) {
  // What a button does on focus is this object's to decide: Qt's own "auto default"
  // would draw a focused button as the default also where Return presses another.
  button->setAutoDefault(false);
  button->installEventFilter(this);
}

bool DialogKeys::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window) {
    // One of the window's buttons came, went, or was enabled or disabled.
    switch (event->type()) {
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::EnabledChange:
        redrawSoon();
        break;
      default:
        break;
    }
    return false;
  }
  if (event->type() == QEvent::ChildPolished) {
    // A button given to the window later (a page's) is drawn by the same rule.
    auto* added = qobject_cast<QPushButton*>(static_cast<QChildEvent*>(event)->child());
    if (added && added->window() == window) watch(added);
    redrawSoon();
    return false;
  }
  if (event->type() == QEvent::Show) redrawSoon();
  // Key events reach the window only when the widget with the focus (or one between) did
  // not take them: a line edit passes Return on, a list or a text field its own keys not.
  if (event->type() != QEvent::KeyPress) return false;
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

QPushButton* DialogKeys::returnButton() const {
  QWidget* focus = QApplication::focusWidget();
  if (focus && focus->window() == window) {
    if (auto* button = qobject_cast<QPushButton*>(focus); usable(button)) return button;
    // A list whose rows take Return (keyboardrows.h): no button is pressed by it.
    auto* list = qobject_cast<QAbstractItemView*>(focus);
    if (list && list->property(kReturnActsOnRow).toBool() && list->currentIndex().isValid()) return nullptr;
    // The nearest part of the window with a default button of its own.
    for (QWidget* part = focus->parentWidget(); part && part != window; part = part->parentWidget()) {
      for (const QPointer<QPushButton>& button : partDefaults) {
        if (usable(button) && part->isAncestorOf(button)) return button;
      }
    }
  }
  for (const QPointer<QPushButton>& button : defaults) {
    if (usable(button)) return button;
  }
  return nullptr;
}

bool DialogKeys::pressReturn() {
  if (QPushButton* button = returnButton()) button->click();
  return true;
}

void DialogKeys::redrawSoon() {
  if (redrawPending) return;
  redrawPending = true;
  QTimer::singleShot(0, this, [this] {
    redrawPending = false;
    redraw();
  });
}

void DialogKeys::redraw() {
  QPushButton* target = returnButton();
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    // Boxes and dialogs the window owns draw their own defaults.
    if (button->window() != window) continue;
    if (button->isDefault() != (button == target)) button->setDefault(button == target);
  }
}
