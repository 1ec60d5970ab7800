// The About window: logo, description, the recognition engine's version and the
// copyright line, computed once when the window is made.
#pragma once

#include <QWidget>

namespace Ui {
class About;
}

class About : public QWidget {
  Q_OBJECT

public:
  static About* instance();
  ~About() override;

private slots:
  void on_pushButtonClose_clicked();

private:
  explicit About(QWidget* parent = nullptr);

  Ui::About* ui;
};
