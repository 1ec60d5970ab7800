// The program's windows as the window tests bring them up, one way each, so that a table
// of windows reads as the list it is: a name for messages and screenshots, and what makes
// the window ready (showing it is left to the test).
#pragma once

#include <QList>
#include <QWidget>

#include <functional>

#include "advancedconfiguration.h"
#include "messageboxclipboard.h"
#include "ovraconfiguration.h"

struct WindowOpener {
  const char* name;
  std::function<QWidget*()> open;
};

// The wizard from page `first` to page `last` (1 destination, 2 registration, 3 camera,
// 4 agent settings), for a new camera.
inline QWidget* wizardPages(int first, int last) {
  OvraConfiguration::instance()->setPageRange(first, last, "");
  return OvraConfiguration::instance();
}

// Advanced Settings holding these rows only.
inline QWidget* advancedWith(const QList<AdvancedSetting>& rows) {
  AdvancedConfiguration::instance()->reset();
  AdvancedConfiguration::instance()->setSettings(rows);
  return AdvancedConfiguration::instance();
}

// The box that offers a sign-up address to copy.
inline QWidget* clipboardBoxFor(MessageBoxClipboard* box) {
  box->setUrl("https://example.com/sign-up");
  return box;
}
