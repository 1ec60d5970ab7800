// Registration sub-page for an on-premises web server: the server's address, the
// account e-mail and the password are typed by the user.
#pragma once

#include <QString>
#include <QWidget>

namespace Ui {
class PremisesWebServer;
}

class PremisesWebServer : public QWidget {
  Q_OBJECT

public:
  explicit PremisesWebServer(QWidget* parent = nullptr);
  ~PremisesWebServer() override;

  // Registers with the server, then emits registerComplete.
  void registerAgent(const QString& serverUrl, const QString& user, const QString& password);

signals:
  void toggleWidgetActions(bool spinnerSpinning, bool enableNextButton = false);
  void registerComplete(bool success, QString error_message);

protected:
  void showEvent(QShowEvent* event) override;

private slots:
  void onRegisterComplete(bool success, QString error_message);
  void on_pushButtonRegister_clicked();

private:
  Ui::PremisesWebServer* ui;
};
