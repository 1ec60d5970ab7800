// Asks for a camera's user name and password.
#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class PasswordDialog;
}

class PasswordDialog : public QDialog {
  Q_OBJECT

public:
  explicit PasswordDialog(QWidget* parent = nullptr);
  ~PasswordDialog() override;

  QString username() const;
  QString password() const;

signals:
  void passwordEntered(QString username, QString password);

protected:
  void showEvent(QShowEvent* event) override;

private:
  Ui::PasswordDialog* ui;
};
