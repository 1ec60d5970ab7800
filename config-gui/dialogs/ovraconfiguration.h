// The setup wizard: one application-modal window holding four pages (1 data destination,
// 2 registration, 3 camera, 4 agent settings) of which the opener shows a range, with
// Back, Next/Finish and Cancel. It exists once for the program's life and is only hidden
// when closed, keeping what was typed.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "configstepdatadestination.h"
#include "configsteplogin.h"
#include "configstepcamera.h"
#include "ovrasettings.h"

class SpinnScreen;

namespace Ui {
class OvraConfiguration;
}

class OvraConfiguration : public QWidget {
  Q_OBJECT

public:
  static OvraConfiguration* instance();
  ~OvraConfiguration() override;

  // Shows the pages startPage..endPage from the first; `camera` names the camera the
  // camera page edits when the range starts there ("" adds a new one).
  void setPageRange(int startPage, int endPage, const QString& camera = QString());

  // The range and the page on show, numbered as in setPageRange, and the camera named.
  int rangeStart() const { return startPage; }
  int rangeEnd() const { return endPage; }
  int currentPage() const;
  QString camera() const { return cameraName; }

signals:
  void displayMainWindow();
  void configurationFinished();

public slots:
  void onToggleWidgetActions(bool spinnerSpinning, bool enableNextButton = false);
  void onEnableConfigFinish(bool enable);

private slots:
  void on_pushButtonBack_clicked();
  void on_pushButtonNextFinish_clicked();
  void on_pushButtonCancel_clicked();
  void on_stackedWidget_currentChanged(int arg1);
  void onCloseConfigurationWidget();
  void onCameraAdded();

private:
  // Where the focus was left on Back, on Cancel or nowhere in the window (the buttons it
  // was on were disabled while a page waited, or a page was entered), it goes to Next or
  // Finish, else to the page's first control: Return then takes the next step, never back
  // or out of the wizard.
  void focusNextStep();
  OvraConfiguration();
  void connectPages();

  Ui::OvraConfiguration* ui = nullptr;
  ConfigStepDataDestination* stepDataDestination = nullptr;
  ConfigStepCamera* stepCamera = nullptr;
  ConfigStepLogin* stepLogin = nullptr;
  OvraSettings* stepSettings = nullptr;
  int startPage = 1;
  int endPage = 4;
  int currentConfigPage = 1;
  QString cameraName;
  SpinnScreen* spinner = nullptr;
  // Back and Next as they were when a page began to wait.
  bool backWasEnabled = false;
  bool nextWasEnabled = true;
  // The control the person was on when the page began to wait: the page is disabled
  // meanwhile, which moves the focus off it, and the focus comes back there.
  QPointer<QWidget> focusBeforeWait;
};
