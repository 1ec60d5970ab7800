// What the main window's tests stand on: a configured company, the product named "Brand",
// and the agent and the link running while the queue is stopped (the recording
// stand-in for systemctl).
#pragma once

#include "fake_units.h"
#include "kestrova_testing/install_tree.h"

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
