// Sub-page for another HTTP web server: every plate result is posted to the endpoint
// the user types.
#pragma once

#include <QWidget>

namespace Ui {
class HttpWebServer;
}

class HttpWebServer : public QWidget {
  Q_OBJECT

public:
  explicit HttpWebServer(QWidget* parent = nullptr);
  ~HttpWebServer() override;

protected:
  // Next waits for an Apply, as on the other sub-pages.
  void showEvent(QShowEvent* event) override;

private slots:
  void on_pushButtonApply_clicked();

private:
  Ui::HttpWebServer* ui;
};
