// The wizard's test ground: a staged install tree (ovrad.conf, a camera file, a branding
// file naming the product "Acme"), the program's own settings in a temporary folder for
// the whole process, the cloud address pointed at a fake web server on 127.0.0.1, and
// every modal box answered with OK.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <memory>
#include <string>

#include "appsettings.h"
#include "fake_units.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "ovraconfiguration.h"

class WizardFixture : public testing::Test {
protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  std::string conf() const { return tree.read_file("etc/kestrova/ovrad.conf"); }
  std::string camera() const { return tree.read_file("etc/kestrova/stream.d/cam1.conf"); }

  static OvraConfiguration* wizard() { return OvraConfiguration::instance(); }
  static QPushButton* button(const char* name) {
    return wizard()->findChild<QPushButton*>(name, Qt::FindDirectChildrenOnly);
  }
  static QPushButton* next() { return button("pushButtonNextFinish"); }
  static QPushButton* back() { return button("pushButtonBack"); }
  // The registration step's sub-page on show.
  static QWidget* loginSubPage();
  // Clicks a registration page's button and waits until the registration it started
  // has told its outcome (false when none did within a minute).
  static bool registerAndWait(const char* pageName, const char* buttonName);
  // A child of the wizard by object name (line edits, buttons of the pages).
  template <typename T>
  static T* child(const char* pageName, const char* name) {
    QWidget* page = wizard()->findChild<QWidget*>(pageName);
    return page ? page->findChild<T*>(name) : nullptr;
  }

  kestrova_testing::InstallTree tree;
  FakeUnits units;   // the settings page sets the services' start type on Finish
  kestrova_testing::FakeWebServer server;
  std::unique_ptr<kestrova_testing::ModalAnswerer> boxes;
};

extern const char kCameraFile[];
