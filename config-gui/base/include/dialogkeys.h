// Escape and Return for the program's windows that are plain widgets rather than dialogs,
// as a dialog has them: Escape presses the window's cancel button (or closes the window);
// Return, with nothing else taking it (a list whose rows take it draws no default), presses
// the focused push button, else the default
// button of the part of the window that holds the focus (a page's own, such as Register
// or a camera page's Test: a button the form marks as default), else the first enabled
// one of the window's defaults. The button Return would press is the one drawn as the
// default, and the only one: the drawing follows the focus and the buttons' states.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QPushButton;
class QWidget;

class DialogKeys : public QObject {
  Q_OBJECT

public:
  // Installs the keys on `window` (which owns the result). `defaults` are tried in order.
  // `cancel` null: Escape closes the window. Buttons of the window's parts that are
  // marked as default when this is called become the defaults of their parts.
  static DialogKeys* install(QWidget* window, const QList<QPushButton*>& defaults, QPushButton* cancel = nullptr);

  // The button Return presses now; null when it presses none.
  QPushButton* returnButton() const;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  DialogKeys(QWidget* window, const QList<QPushButton*>& defaults, QPushButton* cancel);
  bool pressReturn();
  // Draws returnButton() as the default, and no other button of the window (soon after
  // whatever changed it, once).
  void redrawSoon();
  void redraw();
  void watch(QPushButton* button);

  QWidget* window;
  QList<QPointer<QPushButton>> defaults;
  QList<QPointer<QPushButton>> partDefaults;
  QPointer<QPushButton> cancel;
  bool redrawPending = false;
};
