// What the main window's tests stand on: a configured company, the product named "Brand",
// and the agent and the link running while the queue is stopped (the recording
// stand-in for systemctl).
#pragma once

#include <QAbstractItemModel>
#include <QListView>

#include "fake_units.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "liveview/backgroundservice.h"
#include "mainwindow.h"

const char kAgent[] = "kestrova-agent.service";
const char kLink[] = "kestrova-link.service";
const char kQueue[] = "kestrova-queue.service";

inline void stageMainWindow(kestrova_testing::InstallTree& tree, FakeUnits& units) {
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Brand\r\n");
  units.add(kAgent, true);
  units.add(kLink, true);
  units.add(kQueue, false);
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
