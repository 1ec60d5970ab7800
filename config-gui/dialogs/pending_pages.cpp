/*
 * Puts a centred, word-wrapped note on the camera page and on the agent settings page, and has
 * each page enable the wizard's Next and Finish buttons whenever it is shown.
 */
#include "pending_pages.h"

#include <QLabel>
#include <QVBoxLayout>

#include "appsettings.h"

namespace {

QLabel* addNote(QWidget* page, const QString& text) {
  auto* note = new QLabel(text, page);
  note->setAlignment(Qt::AlignCenter);
  note->setWordWrap(true);
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(note);
  return note;
}

}  // namespace

ConfigStepCamera::ConfigStepCamera(QWidget* parent) : QWidget(parent) {
  note = addNote(this, "Camera setup will appear here.");
}

void ConfigStepCamera::setCameraConfigFile(const QString& camera) {
  // An empty name means a new camera is being added, so the note keeps its general text.
  note->setText(camera.isEmpty() ? QString("Camera setup will appear here.")
                                 : "Camera setup for " + camera + " will appear here.");
}

void ConfigStepCamera::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit AppSettings::instance()->enableConfigNextFinish(true);
}

OvraSettings::OvraSettings(QWidget* parent) : QWidget(parent) {
  addNote(this, "Agent settings will appear here.");
}

void OvraSettings::save() {}

void OvraSettings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit AppSettings::instance()->enableConfigNextFinish(true);
}
