#include "passworddialog.h"

#include "ui_passworddialog.h"
#include "windowplacement.h"

PasswordDialog::PasswordDialog(QWidget* parent) : QDialog(parent), ui(new Ui::PasswordDialog) {
  ui->setupUi(this);
  keepWithinScreen(this);
}

PasswordDialog::~PasswordDialog() { delete ui; }

QString PasswordDialog::username() const { return ui->lineEditUsername->text(); }

QString PasswordDialog::password() const { return ui->lineEditPassword->text(); }

void PasswordDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui->lineEditUsername->setFocus(Qt::OtherFocusReason);
}
