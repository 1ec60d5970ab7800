/*
 * Fills the box's icon, title, message and address line through its setters, and copies the
 * address to the system clipboard from either of two buttons, while Cancel closes the box.
 */
#include "messageboxclipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>

#include "dialogkeys.h"
#include "ui_messageboxclipboard.h"
#include "windowplacement.h"

// The images are compiled into a static library: register them before use.
static void initDialogsResources() { Q_INIT_RESOURCE(ovradconfig_dialogs); }

MessageBoxClipboard::MessageBoxClipboard(QWidget* parent)
    : QWidget(parent), ui(new Ui::MessageBoxClipboard) {
  initDialogsResources();
  ui->setupUi(this);
  keepWithinScreen(this);
  setWindowModality(Qt::ApplicationModal);
  DialogKeys::install(this, {ui->pushButtonCopyUrl}, ui->pushButtonMessageBoxClipboardCancel);
  // This must come after initDialogsResources(), or the resource path is not registered and the
  // icon loads as an empty pixmap.
  const QPixmap clipboard(":/images/clipboard.png");
  ui->pushButtonClipboard->setIcon(QIcon(clipboard));
}

// The window owns ui, which was created with new in the constructor.
MessageBoxClipboard::~MessageBoxClipboard() { delete ui; }

void MessageBoxClipboard::setIcon(const QPixmap& pixmap) { ui->labelIcon->setPixmap(pixmap); }
void MessageBoxClipboard::setTitleText(const QString& text) { ui->labelText->setText(text); }
void MessageBoxClipboard::setMessageText(const QString& text) {
  ui->labelMessageBoxClipboardText->setText(text);
}
void MessageBoxClipboard::setUrl(const QString& url) {
  ui->lineEdit->setText(url);
  ui->lineEdit->setCursorPosition(0);   // the start of a long address is the telling part
}

void MessageBoxClipboard::copyUrl() {
  // This reads the line's text at click time and writes it to the clipboard proper, not to the X11
  // selection.
  QGuiApplication::clipboard()->setText(ui->lineEdit->text(), QClipboard::Clipboard);
}

void MessageBoxClipboard::on_pushButtonCopyUrl_clicked() { copyUrl(); }
void MessageBoxClipboard::on_pushButtonMessageBoxClipboardCancel_clicked() { close(); }
void MessageBoxClipboard::on_pushButtonClipboard_clicked() { copyUrl(); }
