#include "httpwebserver.h"

#include <QDebug>

#include <string>
#include <utility>
#include <vector>

#include "appsettings.h"
#include "destinationsave.h"
#include "ui_httpwebserver.h"

HttpWebServer::HttpWebServer(QWidget* parent) : QWidget(parent), ui(new Ui::HttpWebServer) {
  ui->setupUi(this);
}

HttpWebServer::~HttpWebServer() { delete ui; }

void HttpWebServer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit AppSettings::instance()->enableConfigNextFinish(false);
  ui->lineEditUrl->setFocus(Qt::OtherFocusReason);
}

void HttpWebServer::on_pushButtonApply_clicked() {
  qDebug() << "Applying config";
  const std::vector<std::pair<std::string, std::string>> values{
      {"company_id", "unspecified"},
      {"upload_data", "1"},
      {"upload_address", ui->lineEditUrl->text().toStdString()},
      {"web_server_enabled", "1"},
      {"websockets_enabled", "0"},
  };
  saveDestinationSettings(
      this, QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name) + " Other HTTP Web Server",
      values);
}
