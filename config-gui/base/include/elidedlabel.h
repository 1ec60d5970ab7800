// A label of one line whose text is cut with "..." where its room is short, the whole
// text as its tooltip: it asks its layout for a few characters' width only, so a long
// text (a notice, a default value) never wraps or widens what holds it.
#pragma once

#include <QLabel>
#include <QString>

class ElidedLabel : public QLabel {
public:
  // `leastChars`: the width it asks for at the least, in average characters.
  explicit ElidedLabel(QWidget* parent = nullptr, int leastChars = 10);

  // The text (plain) and its tooltip.
  void setWholeText(const QString& text);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  int leastChars;
};
