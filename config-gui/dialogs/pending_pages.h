// Stand-ins for the wizard's camera page and agent settings page until they are built.
// Each has the members the wizard uses; whoever builds the real page deletes its
// stand-in here and includes the real header in ovraconfiguration.h instead.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// ---- page 3: add or edit a camera -------------------------------------------------
class ConfigStepCamera : public QWidget {
  Q_OBJECT

public:
  explicit ConfigStepCamera(QWidget* parent = nullptr);
  // The camera to edit; "" adds a new one.
  void setCameraConfigFile(const QString& camera);

signals:
  void toggleWidgetActions(bool spinnerSpinning, bool enableNextButton = false);
  void cameraAdded();

protected:
  // Keeps Next available, so a first run can go on to the settings page.
  void showEvent(QShowEvent* event) override;

private:
  QLabel* note;
};

// ---- page 4: the agent's main settings ----------------------------------------------
class OvraSettings : public QWidget {
  Q_OBJECT

public:
  explicit OvraSettings(QWidget* parent = nullptr);
  void save();

signals:
  void closeConfigurationWidget();

protected:
  void showEvent(QShowEvent* event) override;
};
