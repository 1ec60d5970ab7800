// Sub-page for the local queue destination: results stay in the local beanstalkd queue,
// and the agent's embedded web service gets its port and debug flag.
#pragma once

#include <QWidget>

namespace Ui {
class LocalQueue;
}

class LocalQueue : public QWidget {
  Q_OBJECT

public:
  explicit LocalQueue(QWidget* parent = nullptr);
  ~LocalQueue() override;

protected:
  void showEvent(QShowEvent* event) override;

private slots:
  void on_pushButtonApply_clicked();

private:
  Ui::LocalQueue* ui;
};
