/*
 * A dialog that asks for a camera's user name and password, and addressToUse, which turns an
 * address the person edited (its secrets shown as "***") into the one to test or save.
 * addressToUse first gives back the saved secrets through unmask_url_passwords. If a masked
 * password is left, it asks for the new peer's credentials and rebuilds the URL from them. Any
 * other mask that is left ends in an information box and an empty result. On each resize the
 * dialog sets its minimum height so that the wrapped reason fits.
 */
#include "passworddialog.h"

#include <QLayout>
#include <QMessageBox>
#include <QResizeEvent>
#include <QUrl>

#include "ovrasupport/url_mask.h"
#include "plainmessage.h"
#include "ui_passworddialog.h"
#include "windowplacement.h"

PasswordDialog::PasswordDialog(const QString& reason, QWidget* parent)
    : QDialog(parent), ui(new Ui::PasswordDialog) {
  ui->setupUi(this);
  ui->labelReason->setText(reason);
  keepWithinScreen(this);
}

PasswordDialog::~PasswordDialog() { delete ui; }

void PasswordDialog::setUsername(const QString& username) { ui->lineEditUsername->setText(username); }

QString PasswordDialog::username() const { return ui->lineEditUsername->text(); }

QString PasswordDialog::password() const { return ui->lineEditPassword->text(); }

void PasswordDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  if (layout() == nullptr || !layout()->hasHeightForWidth()) return;
  const int needed = layout()->totalHeightForWidth(width());
  // A result of zero or less means the layout gave no height. The minimum is set only when it
  // differs, so it follows the width both up and down.
  if (needed > 0 && needed != minimumHeight()) setMinimumHeight(needed);
}

void PasswordDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The user name may be known already: the password is what is missing then.
  if (ui->lineEditUsername->text().isEmpty()) {
    ui->lineEditUsername->setFocus(Qt::OtherFocusReason);
  } else {
    ui->lineEditPassword->setFocus(Qt::OtherFocusReason);
  }
}

namespace {

bool masksLeft(const std::string& url) {
  for (const ovrasupport::SecretSpan& span : ovrasupport::url_secret_spans(url)) {
    if (url.compare(span.begin, span.end - span.begin, "***") == 0) return true;
  }
  return false;
}

// "host:port" of an address, or its host alone.
QString peerOf(const QUrl& url) {
  // An IPv6 host needs brackets: host "fe80::1" with port 554 gives "[fe80::1]:554"; port() is -1
  // when none is given, which leaves the host alone.
  const QString host = url.host().contains(':') ? "[" + url.host() + "]" : url.host();
  return url.port() > 0 ? host + ":" + QString::number(url.port()) : host;
}

}  // namespace

QString addressToUse(QWidget* parent, const QString& shown, const QString& saved) {
  const std::string given = ovrasupport::unmask_url_passwords(shown.toStdString(), saved.toStdString());
  if (!masksLeft(given)) return QString::fromStdString(given);
  QUrl url(QString::fromStdString(given), QUrl::StrictMode);
  const QString title = "Camera Credentials";
  const QString keptFor = peerOf(QUrl(saved));
  // Only a masked password can be asked for. An address that strict parsing rejects, or one with
  // "***" elsewhere, falls through to the box.
  if (url.isValid() && !url.host().isEmpty() && url.password() == "***") {
    PasswordDialog credentials(
        "The saved password stays with " + (keptFor.isEmpty() ? QString("the camera") : keptFor) +
            ", the camera it was saved for, and is not sent to " + peerOf(url) +
            ". Enter the user name and password for " + peerOf(url) + ".",
        parent);
    credentials.setUsername(url.userName());
    // Cancel returns "", so the caller neither tests nor saves anything.
    if (credentials.exec() != QDialog::Accepted) return QString();
    url.setUserName(credentials.username());
    url.setPassword(credentials.password());
    const std::string asked = url.toString(QUrl::FullyEncoded).toStdString();
    // Typed values that still leave a mask, such as a password typed as "***", fall through to the
    // box.
    if (!masksLeft(asked)) return QString::fromStdString(asked);
  }
  showPlainMessage(parent, QMessageBox::Information, title,
                   "The saved secrets stay with " + (keptFor.isEmpty() ? QString("the camera") : keptFor) +
                       ", the camera they were saved for. Type each secret shown as *** over in the address.");
  return QString();
}
