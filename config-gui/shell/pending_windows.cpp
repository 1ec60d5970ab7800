#include "pending_windows.h"

#include <QLabel>
#include <QVBoxLayout>

PendingWindow::PendingWindow(const QString& title, QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(title);
  note = new QLabel(title + " will open here.", this);
  note->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(note);
  resize(420, 240);
}

OvraConfiguration::OvraConfiguration() : PendingWindow("Setup wizard") {}

OvraConfiguration* OvraConfiguration::instance() {
  static OvraConfiguration* wizard = new OvraConfiguration();
  return wizard;
}

void OvraConfiguration::setPageRange(int startPage, int endPage, const QString& camera) {
  firstPage = startPage;
  lastPage = endPage;
  cameraName = camera;
  note->setText(QString("Setup wizard, pages %1 to %2 will open here.").arg(startPage).arg(endPage));
}
