/*
 * Keeps one process-wide controller in a function-local slot, built on the first instance() call;
 * its constructor wires the configuration's displayMainWindow signal and shows the main window,
 * and its destructor clears the slot.
 */
#include "appcontroller.h"

namespace {
AppController*& controllerSlot() {
  static AppController* controller = nullptr;
  return controller;
}
}  // namespace

AppController* AppController::instance() {
  if (!controllerSlot()) controllerSlot() = new AppController();
  return controllerSlot();
}

AppController* AppController::existing() { return controllerSlot(); }

AppController::AppController() : QObject(nullptr), mainWindow(nullptr) {
  connect(OvraConfiguration::instance(), &OvraConfiguration::displayMainWindow, this,
          &AppController::onDisplayMainWindow);
  mainWindow.show();
}

AppController::~AppController() {
  // Clearing the slot keeps existing() from returning a deleted controller after main deletes it.
  if (controllerSlot() == this) controllerSlot() = nullptr;
}

void AppController::onDisplayMainWindow() {
  OvraConfiguration::instance()->close();
  mainWindow.show();
}
