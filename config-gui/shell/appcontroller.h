// Owns the main window for the life of the process.
#pragma once

#include <QObject>

#include "mainwindow.h"

class AppController : public QObject {
  Q_OBJECT

public:
  // Built (and the main window shown) on the first call.
  static AppController* instance();
  // The controller, or null when none was built.
  static AppController* existing();
  ~AppController() override;

  MainWindow* window() { return &mainWindow; }

public slots:
  void onDisplayMainWindow();

private:
  AppController();
  MainWindow mainWindow;
};
