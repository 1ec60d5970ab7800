// Page 1 of the setup wizard: where the agent sends its plate results. The page opens on
// the destination the agent's configuration implies and records every choice in the
// program's settings store.
#pragma once

#include <QWidget>

class QSettings;

namespace Ui {
class ConfigStepDataDestination;
}

class ConfigStepDataDestination : public QWidget {
  Q_OBJECT

public:
  explicit ConfigStepDataDestination(QWidget* parent = nullptr);
  ~ConfigStepDataDestination() override;

  // The code of the destination chosen last (0 cloud, 1 on-premises web server, 2 other
  // HTTP web server, 3 local queue).
  int selectedDestination() const { return selected; }
  // Chooses the destination ovrad.conf names, as the configuration was last loaded (the
  // wizard does when it opens on this page).
  void preselect();

protected:
  void showEvent(QShowEvent* event) override;

private slots:
  void on_radioButtonKestorvaCloud_toggled(bool checked);
  void on_radioButtonOtherHTTP_toggled(bool checked);
  void on_radioButtonOnPremises_toggled(bool checked);
  void on_radioButtonLocalQueue_toggled(bool checked);

private:
  void destinationToggled(bool checked, int code);

  Ui::ConfigStepDataDestination* ui;
  int selected = 0;
  QSettings* settings;   // borrowed from the settings hub
};
