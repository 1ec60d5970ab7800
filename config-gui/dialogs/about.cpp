#include "about.h"

#include <QDate>
#include <QPixmap>

#include "appsettings.h"
#include "devicepixels.h"
#include "dialogkeys.h"
#include "kestrova/ovra.h"
#include "ui_about.h"
#include "windowplacement.h"

About* About::instance() {
  // Made on the first call and never deleted; each later call returns the same window.
  static About* about = new About();
  return about;
}

About::About(QWidget* parent) : QWidget(parent), ui(new Ui::About) {
  ui->setupUi(this);
  keepWithinScreen(this);
  setWindowModality(Qt::ApplicationModal);
  DialogKeys::install(this, {ui->pushButtonClose}, ui->pushButtonClose);
  const OvradGuiConfig gui = AppSettings::instance()->getGuiConfig();
  setWindowTitle(QString::fromStdString(gui.product_name));

  ui->labelLogo->setScaledContents(false);
  // The branding's logo as the settings hub loaded it (off this thread), at its own size
  // made at the device pixels it covers there.
  auto showLogo = [this] {
    const QPixmap& logo = AppSettings::instance()->logo();
    if (!logo.isNull())
      ui->labelLogo->setPixmap(pixmapFor(logo.toImage(), logo.size(), ui->labelLogo->devicePixelRatioF()));
    else
      ui->labelLogo->clear();
  };
  showLogo();
  // Until branding loads, the logo may be null and the label cleared; the signal then redraws it.
  if (!AppSettings::instance()->isBrandingLoaded()) {
    connect(AppSettings::instance(), &AppSettings::brandingLoaded, this, showLogo);
  }

  ui->labelVersion->setText(QString::fromStdString(ovra::Ovra::getVersion()) + " ");
  ui->labelAbout->setText(QString::fromStdString(gui.about_text));
  QString copyright = QString::fromStdString(gui.copyright_text);
  // Replaces each exact, case-sensitive placeholder with the current year's digits; text without
  // it stays unchanged.
  copyright.replace("<current year>", QString::number(QDate::currentDate().year()), Qt::CaseSensitive);
  ui->labelCopyright->setText(copyright);
}

About::~About() { delete ui; }

void About::on_pushButtonClose_clicked() { close(); }
