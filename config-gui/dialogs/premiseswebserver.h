// Registration sub-page for an on-premises web server: the server's address, the
// account e-mail and the password are typed by the user.
#pragma once

#include <QString>
#include <QWidget>

#include "registration.h"

namespace Ui {
class PremisesWebServer;
}

class PremisesWebServer : public QWidget {
  Q_OBJECT

public:
  explicit PremisesWebServer(QWidget* parent = nullptr);
  ~PremisesWebServer() override;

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
  void on_pushButtonRegister_clicked();
  void on_pushButtonInstallKestrovaWebServer_clicked();

private:
  Ui::PremisesWebServer* ui;
  RegistrationRun* registration = nullptr;
};
