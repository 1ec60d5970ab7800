// Asks for a camera's user name and password, saying why it asks.
#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class PasswordDialog;
}

class PasswordDialog : public QDialog {
  Q_OBJECT

public:
  // `reason` is shown above the fields as plain text.
  explicit PasswordDialog(const QString& reason, QWidget* parent = nullptr);
  ~PasswordDialog() override;

  void setUsername(const QString& username);

  QString username() const;
  QString password() const;

signals:
  void passwordEntered(QString username, QString password);

protected:
  void showEvent(QShowEvent* event) override;
  // The reason wraps: the dialog keeps the height its lines need at the width it has (a
  // longer address, a larger scale), else the label cut its first and last lines.
  void resizeEvent(QResizeEvent* event) override;

private:
  Ui::PasswordDialog* ui;
};

// The address to test or save for a field showing `shown` (an address masked as
// mask_url_passwords does, perhaps edited) while the program keeps `saved`: each "***"
// given back where the field still names the peer the secret was saved for. Where one is
// left (the host, port or user was changed) the saved password is not sent there and
// "***" is not sent as one: the person is asked for the credentials of the new peer, told
// why. "" when they cancelled, or a secret is left that only typing it over replaces (said
// in a box).
QString addressToUse(QWidget* parent, const QString& shown, const QString& saved);
