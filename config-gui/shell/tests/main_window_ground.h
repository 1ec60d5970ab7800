// What the main window's tests stand on: a configured company, the product named "Brand",
// and the agent and the link running while the queue is stopped (the recording
// stand-in for systemctl).
#pragma once

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QListView>
#include <QSignalSpy>

#include "fake_units.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "appsettings.h"
#include "liveview/backgroundservice.h"
#include "mainwindow.h"

const char kAgent[] = "kestrova-agent.service";
const char kLink[] = "kestrova-link.service";
const char kQueue[] = "kestrova-queue.service";

// No load of an earlier test's tree is left to come back over this test's.
inline void settleConfigurationLoads() {
  kestrova_testing::wait_for([] { return !AppSettings::instance()->isConfigurationLoading(); }, 30000);
}

inline void stageMainWindow(kestrova_testing::InstallTree& tree, FakeUnits& units) {
  settleConfigurationLoads();
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Brand\r\n");
  units.add(kAgent, true);
  units.add(kLink, true);
  units.add(kQueue, false);
  // As the program loads it at its start (off the window's thread), before its window.
  AppSettings::instance()->loadConfigurationNow();
}

// Shows the window and waits until it shows the configuration, which it loads off its
// thread (its cameras, its notices, its editing controls).
inline bool showLoaded(MainWindow* window) {
  QSignalSpy shown(window, &MainWindow::configurationShown);
  window->show();
  return kestrova_testing::wait_for(
      [&] { return shown.count() > 0 && !AppSettings::instance()->isConfigurationLoading(); }, 20000);
}

// The files as changed by a test, read again as the window reads them when it is next
// activated (off its thread), and shown.
inline void readAgain() {
  settleConfigurationLoads();
  AppSettings::instance()->loadConfigurationNow();
  QCoreApplication::processEvents();
}

// One recent plate of cam_1 in the main window's list, as the live view reports it (again
// until the window has shown it); false when it never appears.
inline bool showRecentPlate(MainWindow* window) {
  PlateInfo plate;
  plate.valid = true;
  plate.plateText = "KEY123";
  plate.epochMs = 1700000000000;
  plate.cameraId = "cam_1";
  plate.resultKey = "k1";
  auto* plates = window->findChild<QListView*>("listViewPlates");
  return plates != nullptr && kestrova_testing::wait_for(
                                  [&] {
                                    emit BackgroundService::instance()->receivedPlateInfo({plate});
                                    return plates->model()->rowCount() == 1;
                                  },
                                  5000);
}
