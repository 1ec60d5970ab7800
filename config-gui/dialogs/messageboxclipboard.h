// An information box that hands the user an address to open in a browser: an icon, a
// bold title, a message, and the address in a read-only line with buttons that copy it
// to the clipboard.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

namespace Ui {
class MessageBoxClipboard;
}

class MessageBoxClipboard : public QWidget {
  Q_OBJECT

public:
  explicit MessageBoxClipboard(QWidget* parent = nullptr);
  ~MessageBoxClipboard() override;

  void setIcon(const QPixmap& pixmap);
  void setTitleText(const QString& text);
  void setMessageText(const QString& text);
  void setUrl(const QString& url);

private slots:
  void on_pushButtonCopyUrl_clicked();
  void on_pushButtonMessageBoxClipboardCancel_clicked();
  void on_pushButtonClipboard_clicked();

private:
  void copyUrl();

  Ui::MessageBoxClipboard* ui;
};
