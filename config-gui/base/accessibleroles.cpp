#include "accessibleroles.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QDialog>
#include <QMainWindow>
#include <QWidget>

#include "screenreaderpositions.h"

namespace {

// A picture has no parts to tell of, whatever widgets draw it.
class PictureInterface : public QAccessibleWidget {
public:
  explicit PictureInterface(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Graphic) {}
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
};

QAccessibleInterface* rolesFactory(const QString& className, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  // Asked for the widget's own class first: the classes Qt knows keep Qt's interfaces.
  if (className != QLatin1String(object->metaObject()->className())) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  const QString role = widget->property("accessibleRole").toString();
  if (role == QLatin1String("graphic")) return new PictureInterface(widget);
  if (role == QLatin1String("canvas")) return new QAccessibleWidget(widget, QAccessible::Canvas);
  if (widget->windowType() == Qt::Window && qobject_cast<QMainWindow*>(widget) == nullptr &&
      qobject_cast<QDialog*>(widget) == nullptr) {
    return new QAccessibleWidget(widget, QAccessible::Dialog);
  }
  return nullptr;
}

}  // namespace

void exposeAccessibleRoles() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(rolesFactory);
}

// Every program and test that shows a window of this library gets the roles, and the
// screen reader's bus the places in the screen's pixels.
namespace {
void startAccessibility() {
  exposeAccessibleRoles();
  answerScreenReaderInScreenPixels();
}
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(startAccessibility)
