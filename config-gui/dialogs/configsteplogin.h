// Page 2 of the setup wizard: one sub-page per data destination (cloud, on-premises web
// server, other HTTP web server, local queue), indexed by the destination's code.
#pragma once

#include <QWidget>

namespace Ui {
class ConfigStepLogin;
}

class ConfigStepLogin : public QWidget {
  Q_OBJECT

public:
  explicit ConfigStepLogin(QWidget* parent = nullptr);
  ~ConfigStepLogin() override;

  // Shows the sub-page of a data destination code (0-3).
  void setCurrentPage(int index);

signals:
  void toggleWidgetActions(bool spinnerSpinning, bool enableNextButton = false);

private:
  Ui::ConfigStepLogin* ui;
};
