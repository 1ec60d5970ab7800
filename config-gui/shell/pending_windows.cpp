/*
 * Gives the placeholder windows and the background service their behaviour: each window is a
 * titled top-level widget whose centred label names the window to come, and each class hands out
 * one lazily made instance that is never deleted. The service registers its signal payload types
 * when made, and its destructor clears the shared slot, so a later instance() call makes a new
 * one.
 */
#include "pending_windows.h"

#include <QLabel>
#include <QVBoxLayout>

// Qt::Window makes the widget a top-level window even when a parent is given.
PendingWindow::PendingWindow(const QString& title, QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(title);
  note = new QLabel(title + " will open here.", this);
  note->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(note);
  resize(420, 240);
}

DisplaySettings::DisplaySettings() : PendingWindow("Display settings") {
  qRegisterMetaType<DisplayParams>("DisplayParams");
}

DisplaySettings* DisplaySettings::instance() {
  static DisplaySettings* dialog = new DisplaySettings();
  return dialog;
}

DisplayParams DisplaySettings::loadParams() { return DisplayParams(); }

OvraLogs::OvraLogs() : PendingWindow("Agent logs") {}

OvraLogs* OvraLogs::instance() {
  static OvraLogs* viewer = new OvraLogs();
  return viewer;
}

About::About() : PendingWindow("About") {}

About* About::instance() {
  static About* about = new About();
  return about;
}

MaskWindow::MaskWindow() : PendingWindow("Detection mask editor") {}

MaskWindow* MaskWindow::instance() {
  static MaskWindow* editor = new MaskWindow();
  return editor;
}

void MaskWindow::setup(const QString&, const QString& cameraName, const QImage&) {
  note->setText("Detection mask editor for " + cameraName + " will open here.");
}

namespace {
// A slot apart from instance() lets the destructor reset the pointer it hands out.
BackgroundService*& serviceSlot() {
  static BackgroundService* service = nullptr;
  return service;
}
}  // namespace

BackgroundService::BackgroundService() : QObject(nullptr) {
  qRegisterMetaType<VideoInfo>("VideoInfo");
  qRegisterMetaType<PlateInfo>("PlateInfo");
  qRegisterMetaType<QList<PlateInfo>>("QList<PlateInfo>");
}

BackgroundService::~BackgroundService() {
  if (serviceSlot() == this) serviceSlot() = nullptr;
}

BackgroundService* BackgroundService::instance() {
  if (!serviceSlot()) serviceSlot() = new BackgroundService();
  return serviceSlot();
}

bool BackgroundService::attachToCamera(const QString& cameraName) {
  // The same name again changes nothing and emits no signal.
  if (cameraName == watched) return false;
  watched = cameraName;
  emit attachedToCamera(cameraName);
  return true;
}
