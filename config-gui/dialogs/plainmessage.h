// Message boxes with a single OK button whose text is shown as plain text: texts that
// come from outside (a web server's reply, a typed address) must never be read as rich
// text.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

void showPlainMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                      const QString& text);
