// Escape and Return for the program's windows that are plain widgets rather than dialogs,
// as a dialog has them: Escape presses the window's cancel button (or closes the window);
// Return, with nothing else taking it, presses the focused push button, else the default
// button of the part of the window that holds the focus (a page's own, such as Register),
// else the first enabled one of the window's defaults.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QPushButton;
class QWidget;

class DialogKeys : public QObject {
  Q_OBJECT

public:
  // Installs the keys on `window` (which owns the result). `defaults` are tried in order;
  // the first is drawn as the default button. `cancel` null: Escape closes the window.
  static DialogKeys* install(QWidget* window, const QList<QPushButton*>& defaults, QPushButton* cancel = nullptr);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  DialogKeys(QWidget* window, const QList<QPushButton*>& defaults, QPushButton* cancel);
  bool pressReturn();

  QWidget* window;
  QList<QPointer<QPushButton>> defaults;
  QPointer<QPushButton> cancel;
};
