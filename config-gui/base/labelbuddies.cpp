#include "labelbuddies.h"

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QWidget>

namespace {

// Presses the checkable buddy of a clicked label, as a click on a check box's own text does.
class LabelClicks : public QObject {
public:
  using QObject::QObject;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    auto* label = qobject_cast<QLabel*>(watched);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (label == nullptr || mouse->button() != Qt::LeftButton || !label->rect().contains(mouse->pos())) return false;
    auto* button = qobject_cast<QAbstractButton*>(label->buddy());
    if (button == nullptr || !button->isCheckable() || !button->isEnabled() || !button->isVisible()) return false;
    if (button->focusPolicy() & Qt::ClickFocus) button->setFocus(Qt::MouseFocusReason);
    button->click();
    return false;
  }
};

// The label's text as a name: without mnemonic markers and a closing colon.
QString nameOf(const QLabel* label) {
  QString text = label->text();
  text.replace("&&", QString(QChar(0xE000)));
  text.remove('&');
  text.replace(QChar(0xE000), '&');
  text = text.trimmed();
  if (text.endsWith(':')) text.chop(1);
  return text.trimmed();
}

}  // namespace

void adoptLabelBuddies(QWidget* root) {
  LabelClicks* clicks = nullptr;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    QWidget* buddy = label->buddy();
    if (buddy == nullptr) continue;
    // Buttons and item views take no name from a buddy label by themselves.
    if (buddy->accessibleName().isEmpty()) buddy->setAccessibleName(nameOf(label));
    auto* button = qobject_cast<QAbstractButton*>(buddy);
    if (button == nullptr || !button->isCheckable()) continue;
    if (clicks == nullptr) clicks = new LabelClicks(root);
    label->installEventFilter(clicks);
  }
}
