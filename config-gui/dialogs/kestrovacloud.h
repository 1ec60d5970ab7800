// Registration sub-page for the hosted cloud web service: the user's account e-mail and
// password are sent to the cloud's account interface.
#pragma once

#include <QString>
#include <QWidget>

#include "registration.h"

namespace Ui {
class KestrovaCloud;
}

class KestrovaCloud : public QWidget {
  Q_OBJECT

public:
  explicit KestrovaCloud(QWidget* parent = nullptr);
  ~KestrovaCloud() override;

  // Starts registering with the server off the window's thread (the spinner turns); emits
  // registerComplete with the outcome unless the page is hidden first, which cancels it.
  void registerAgent(const QString& serverUrl, const QString& user, const QString& password);

signals:
  void toggleWidgetActions(bool spinnerSpinning, bool enableNextButton = false);
  void registerComplete(bool success, QString error_message);

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private slots:
  void onRegisterComplete(bool success, QString error_message);
  void on_pbRegister_clicked();
  void on_pushButtonSignUpForAccount_clicked();

private:
  Ui::KestrovaCloud* ui;
  RegistrationRun* registration = nullptr;
};
