// Test ground of the camera windows: a staged install tree with a branding file naming
// the product "Acme", the program's own settings in a temporary folder, and a script for
// the modal dialogs that open on the way.
#pragma once

#include <gtest/gtest.h>

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"

// Answers modal dialogs as they open. Message boxes are recorded (title and text) and
// closed with their default or escape button; any other dialog goes to the next scripted
// handler, which fills and closes it (rejected when no handler is left).
class DialogScript : public QObject {
  Q_OBJECT

public:
  DialogScript();
  ~DialogScript() override;

  void then(std::function<void(QDialog*)> handler) { handlers.push_back(std::move(handler)); }
  // Handlers for the two input windows of the camera windows.
  void typeName(const QString& name);                                    // QInputDialog
  void typeCredentials(const QString& user, const QString& password);   // PasswordDialog
  void typeDevice(const QString& host, const QString& port);            // Add Camera
  void cancel();

  QStringList texts;
  QStringList titles;
  QList<QMessageBox::Icon> icons;
  QStringList dialogs;   // window titles of the scripted dialogs, in order
  size_t pending() const { return handlers.size(); }

private slots:
  void poll();

private:
  QTimer timer;
  std::deque<std::function<void(QDialog*)>> handlers;
};

class CamerasFixture : public testing::Test {
protected:
  static void SetUpTestSuite();
  void SetUp() override;

  std::string cameraFile(const std::string& name) const {
    return tree.read_file("etc/kestrova/stream.d/" + name + ".conf");
  }

  kestrova_testing::InstallTree tree;
};

// Writes a short H.264 MP4 of `width` x `height` into `path`; false when no encoder works.
bool writeClip(const std::string& path, int width, int height);

// Save in a camera test window, waited for until the camera file was written (or refused)
// on its worker: the window closed, or Save is offered again.
void saveAndWait(QWidget* testWindow);
