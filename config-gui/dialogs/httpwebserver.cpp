#include "httpwebserver.h"

#include <QDebug>

#include <string>
#include <utility>
#include <vector>

#include "agent/webclient/http.h"
#include "appsettings.h"
#include "destinationsave.h"
#include "plainmessage.h"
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
  AppSettings* settings = AppSettings::instance();
  const QString title = QString::fromStdString(settings->getGuiConfig().product_name) + " Other HTTP Web Server";
  const std::string address = ui->lineEditUrl->text().trimmed().toStdString();
  // The agent posts to exactly this address: without a scheme and a host it would post
  // nowhere, while the wizard took the destination as set.
  if (!hasHttpScheme(address) || address.size() <= address.find("://") + 3) {
    showPlainMessage(this, QMessageBox::Warning, title,
                     "Configuration failed.  Enter the web server's address, starting with http:// or https://");
    emit settings->enableConfigNextFinish(false);
    return;
  }
  const std::vector<std::pair<std::string, std::string>> values{
      {"company_id", "unspecified"},
      {"upload_data", "1"},
      {"upload_address", address},
      {"web_server_enabled", "1"},
      {"websockets_enabled", "0"},
  };
  saveDestinationSettings(this, title, values);
}
