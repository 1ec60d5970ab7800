#include "accessibleroles.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QScrollBar>
#include <QTabBar>
#include <QWidget>
#include <QWindow>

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

// A table whose cells are controls of their own (Advanced's rows): Qt tells a table as its
// cells, which have no parts, so a reader never met the controls; told as a panel of them
// instead, row by row (each control names its row), without the corner button and the
// column titles, which Qt tells as an unnamed part without parts.
class ControlTableInterface : public QAccessibleWidget {
public:
  explicit ControlTableInterface(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Grouping) {}
  int childCount() const override { return parts().size(); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> all = parts();
    return index >= 0 && index < all.size() ? QAccessible::queryAccessibleInterface(all[index]) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child != nullptr && child->object() != nullptr && child->object()->isWidgetType()
               ? parts().indexOf(static_cast<QWidget*>(child->object()))
               : -1;
  }

private:
  QList<QWidget*> parts() const {
    QList<QWidget*> out;
    for (QObject* child : widget()->children()) {
      auto* part = qobject_cast<QWidget*>(child);
      if (part == nullptr || part->isWindow() || part->isHidden() || qobject_cast<QAbstractButton*>(part) != nullptr ||
          qobject_cast<QHeaderView*>(part) != nullptr) {
        continue;
      }
      out << part;
    }
    return out;
  }
};

// A busy indicator: a progress bar whose end is not known, with no parts.
class BusyInterface : public PictureInterface {
public:
  explicit BusyInterface(QWidget* widget) : PictureInterface(widget) {}
  QAccessible::Role role() const override { return QAccessible::ProgressBar; }
  QAccessible::State state() const override {
    QAccessible::State s = PictureInterface::state();
    s.busy = true;
    return s;
  }
};

// A page tab. Qt's own tells the current tab as focused whether or not its bar has the
// focus, so a reader saw two focused controls in one window: this one is focused only
// while the bar is.
class PageTabInterface : public QAccessibleInterface, public QAccessibleActionInterface {
public:
  PageTabInterface(QTabBar* bar, int index) : bar(bar), index(index) {}
  bool isValid() const override { return bar && index < bar->count(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return bar ? bar->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(bar.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return QString();
    if (t == QAccessible::Description) return bar->tabToolTip(index);
    if (t != QAccessible::Name) return QString();
    const QString named = bar->accessibleTabName(index);
    if (!named.isEmpty()) return named;
    QString shown = bar->tabText(index);
    shown.replace("&&", QString(QChar(0xE000)));
    shown.remove('&');
    return shown.replace(QChar(0xE000), '&');
  }
  void setText(QAccessible::Text, const QString&) override {}
  QAccessible::Role role() const override { return QAccessible::PageTab; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    s.focusable = bar->focusPolicy() != Qt::NoFocus;
    s.selectable = true;
    s.selected = index == bar->currentIndex();
    s.focused = s.selected && bar->hasFocus();
    s.disabled = !bar->isEnabled() || !bar->isTabEnabled(index);
    s.invisible = !bar->isVisible() || !bar->isTabVisible(index);
    s.offscreen = !bar->rect().intersects(bar->tabRect(index));
    return s;
  }
  QRect rect() const override {
    if (!isValid()) return QRect();
    const QRect tab = bar->tabRect(index);
    return QRect(bar->mapToGlobal(tab.topLeft()), tab.size());
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (isValid() && name == pressAction()) bar->setCurrentIndex(index);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
  QPointer<QTabBar> bar;
  int index;
};

class TabBarInterface : public QAccessibleWidget {
public:
  explicit TabBarInterface(QTabBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}
  ~TabBarInterface() override {
    for (const QAccessible::Id id : tabs) QAccessible::deleteAccessibleInterface(id);
  }
  int childCount() const override { return bar()->count(); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= bar()->count()) return nullptr;
    if (tabs.contains(index)) return QAccessible::accessibleInterface(tabs.value(index));
    auto* tab = new PageTabInterface(bar(), index);
    tabs.insert(index, QAccessible::registerAccessibleInterface(tab));
    return tab;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (auto it = tabs.cbegin(); it != tabs.cend(); ++it) {
      if (QAccessible::accessibleInterface(it.value()) == child) return it.key();
    }
    return -1;
  }
  QAccessibleInterface* focusChild() const override {
    return bar()->hasFocus() ? child(bar()->currentIndex()) : nullptr;
  }
  // With the focus on the bar its current tab is the one control told as focused.
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (bar()->currentIndex() >= 0) s.focused = false;
    return s;
  }
  // Named, as Qt's is, by its current tab.
  QString text(QAccessible::Text t) const override {
    const QString own = QAccessibleWidget::text(t);
    if (t != QAccessible::Name || !own.isEmpty() || bar()->currentIndex() < 0) return own;
    QAccessibleInterface* current = child(bar()->currentIndex());
    return current != nullptr ? current->text(t) : own;
  }

private:
  QTabBar* bar() const { return static_cast<QTabBar*>(widget()); }
  mutable QHash<int, QAccessible::Id> tabs;
};

QAccessibleInterface* rolesFactory(const QString& className, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  // Asked for the widget's own class first: the classes Qt knows keep Qt's interfaces.
  if (className != QLatin1String(object->metaObject()->className())) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  const QString role = widget->property("accessibleRole").toString();
  if (role == QLatin1String("graphic")) return new PictureInterface(widget);
  if (role == QLatin1String("canvas")) return new QAccessibleWidget(widget, QAccessible::Canvas);
  if (role == QLatin1String("busy")) return new BusyInterface(widget);
  if (role == QLatin1String("controls")) return new ControlTableInterface(widget);
  const Qt::WindowType type = widget->windowType();
  if ((type == Qt::Window || type == Qt::Dialog) && qobject_cast<QMainWindow*>(widget) == nullptr &&
      qobject_cast<QDialog*>(widget) == nullptr) {
    return new QAccessibleWidget(widget, QAccessible::Dialog);
  }
  return nullptr;
}

// A scroll bar named by its direction: Qt's has no name.
class ScrollBarInterface : public QAccessibleWidget, public QAccessibleValueInterface {
public:
  explicit ScrollBarInterface(QScrollBar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar) {}
  QString text(QAccessible::Text t) const override {
    const QString own = QAccessibleWidget::text(t);
    if (t != QAccessible::Name || !own.isEmpty()) return own;
    return bar()->orientation() == Qt::Vertical ? QStringLiteral("Vertical scroll bar")
                                                : QStringLiteral("Horizontal scroll bar");
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QVariant currentValue() const override { return bar()->value(); }
  void setCurrentValue(const QVariant& value) override { bar()->setValue(value.toInt()); }
  QVariant maximumValue() const override { return bar()->maximum(); }
  QVariant minimumValue() const override { return bar()->minimum(); }
  QVariant minimumStepSize() const override { return bar()->singleStep(); }

private:
  QScrollBar* bar() const { return static_cast<QScrollBar*>(widget()); }
};

// A message box's icon: a picture named by what it says (Qt's has no name).
class MessageIconInterface : public PictureInterface {
public:
  MessageIconInterface(QLabel* label, QMessageBox* box) : PictureInterface(label), box(box) {}
  QString text(QAccessible::Text t) const override {
    const QString own = PictureInterface::text(t);
    if (t != QAccessible::Name || !own.isEmpty() || box == nullptr) return own;
    switch (box->icon()) {
      case QMessageBox::Information: return QStringLiteral("Information");
      case QMessageBox::Warning: return QStringLiteral("Warning");
      case QMessageBox::Critical: return QStringLiteral("Error");
      case QMessageBox::Question: return QStringLiteral("Question");
      default: return QStringLiteral("Icon");
    }
  }

private:
  QPointer<QMessageBox> box;
};

// A widget that hands the focus on to a part of its own (a tab widget to its tab bar):
// Qt tells it as focused together with that part, and a reader announced two controls for
// one. Only the part that has the focus is told so.
class FocusHandedOnInterface : public QAccessibleWidget {
public:
  FocusHandedOnInterface(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (s.focused && QApplication::focusWidget() != widget()) s.focused = false;
    return s;
  }
};

// Interfaces that take the place of Qt's own for some of its widgets.
QAccessibleInterface* afterQtFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("QWidget")) {
    // A plain part that hands the focus on (a scroll area's viewport to its area): told as
    // focused only while it has it itself.
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget != nullptr && widget->focusProxy() != nullptr && !widget->isWindow()) {
      return new FocusHandedOnInterface(widget, QAccessible::Client);
    }
  } else if (className == QLatin1String("QTabWidget")) {
    if (auto* widget = qobject_cast<QWidget*>(object)) return new FocusHandedOnInterface(widget, QAccessible::Client);
  } else if (className == QLatin1String("QDialogButtonBox")) {
    // Every message box's buttons: the box was told as an unnamed panel focused with its button.
    if (auto* widget = qobject_cast<QWidget*>(object)) return new FocusHandedOnInterface(widget, QAccessible::Grouping);
  } else if (className == QLatin1String("QTabBar")) {
    if (auto* bar = qobject_cast<QTabBar*>(object)) return new TabBarInterface(bar);
  } else if (className == QLatin1String("QScrollBar")) {
    if (auto* bar = qobject_cast<QScrollBar*>(object)) return new ScrollBarInterface(bar);
  } else if (className == QLatin1String("QLabel") && object->objectName() == QLatin1String("qt_msgboxex_icon_label")) {
    auto* label = qobject_cast<QLabel*>(object);
    auto* box = qobject_cast<QMessageBox*>(label ? label->window() : nullptr);
    if (box != nullptr) return new MessageIconInterface(label, box);
  }
  return nullptr;
}

}  // namespace

void exposeOwnInterfaces() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(afterQtFactory);
  // A window built before it asked for these (the main window's form comes first) may
  // have got Qt's interfaces already, asked for as it was built: its parts not on show
  // yet get theirs anew.
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->isVisible()) continue;
    if (QAccessibleInterface* held = QAccessible::queryAccessibleInterface(widget)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(held));
    }
  }
}

void setAccessibleRole(QWidget* widget, const QString& role) {
  widget->setProperty("accessibleRole", role);
  // An interface Qt made before (a table makes one as it is built, once a reader is
  // there) would stay: it goes, and the next one asked for is the role's.
  if (QAccessibleInterface* held = QAccessible::queryAccessibleInterface(widget)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(held));
  }
}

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
