#include "configsteplogin.h"

#include "ui_configsteplogin.h"

ConfigStepLogin::ConfigStepLogin(QWidget* parent) : QWidget(parent), ui(new Ui::ConfigStepLogin) {
  ui->setupUi(this);
  connect(ui->pageKestrovaCloud, &KestrovaCloud::toggleWidgetActions, this,
          &ConfigStepLogin::toggleWidgetActions);
  connect(ui->pagePremisesWebServer, &PremisesWebServer::toggleWidgetActions, this,
          &ConfigStepLogin::toggleWidgetActions);
}

ConfigStepLogin::~ConfigStepLogin() { delete ui; }

void ConfigStepLogin::setCurrentPage(int index) { ui->stackedWidget->setCurrentIndex(index); }
