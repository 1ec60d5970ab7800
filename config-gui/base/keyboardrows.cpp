#include "keyboardrows.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>

#include <utility>

namespace {

QItemSelectionModel::SelectionFlags chooseFlags(const QAbstractItemView* view) {
  QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::ClearAndSelect;
  if (view->selectionBehavior() == QAbstractItemView::SelectRows) flags |= QItemSelectionModel::Rows;
  return flags;
}

class RowChooser : public QObject {
public:
  RowChooser(QAbstractItemView* view, std::function<void(const QModelIndex&)> activate)
      : QObject(view), view(view), activate(std::move(activate)) {
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Return is the row's here: no button of the window is drawn as pressed by it.
    if (this->activate) view->setProperty(kReturnActsOnRow, true);
    // Tab leaves the view; the arrows move within it.
    view->setTabKeyNavigation(false);
    view->installEventFilter(this);
    follow();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != view) return false;
    switch (event->type()) {
      case QEvent::FocusIn: {
        follow();   // a model given later brings a selection model of its own
        // A click chooses the row it lands on itself.
        if (static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason) break;
        QModelIndex row = chosenRow(view);
        if (!row.isValid()) row = first();
        if (row.isValid()) view->selectionModel()->setCurrentIndex(row, chooseFlags(view));
        break;
      }
      case QEvent::FocusOut:
        // A menu or a popup of the view's own takes the focus for a moment only.
        if (static_cast<QFocusEvent*>(event)->reason() == Qt::PopupFocusReason) break;
        if (view->selectionModel() != nullptr && view->currentIndex().isValid()) {
          view->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        }
        break;
      case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool press = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space;
        if (!press || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || !activate) break;
        // With no row (an empty list) Return is the window's, as elsewhere.
        const QModelIndex row = view->currentIndex();
        if (!row.isValid()) break;
        activate(row);
        return true;
      }
      default:
        break;
    }
    return false;
  }

private:
  QModelIndex first() const {
    QAbstractItemModel* model = view->model();
    if (model == nullptr || model->rowCount(view->rootIndex()) == 0) return {};
    return model->index(0, 0, view->rootIndex());
  }

  // The current row is the selected one (Qt leaves it unselected where the focus came by
  // Tab or the program set it).
  void follow() {
    QItemSelectionModel* selection = view->selectionModel();
    if (selection == nullptr || selection == followed) return;
    followed = selection;
    connect(selection, &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& now) {
      QItemSelectionModel* selection = view->selectionModel();
      if (!now.isValid() || selection == nullptr || !view->hasFocus()) return;
      const bool selected = view->selectionBehavior() == QAbstractItemView::SelectRows
                                ? selection->isRowSelected(now.row(), now.parent())
                                : selection->isSelected(now);
      if (!selected) selection->select(now, chooseFlags(view));
    });
  }

  QAbstractItemView* view;
  std::function<void(const QModelIndex&)> activate;
  QItemSelectionModel* followed = nullptr;
};

}  // namespace

void chooseRowsByKeyboard(QAbstractItemView* view, std::function<void(const QModelIndex&)> activate) {
  if (view == nullptr) return;
  new RowChooser(view, std::move(activate));
}

QModelIndex chosenRow(const QAbstractItemView* view) {
  if (view == nullptr || view->selectionModel() == nullptr) return {};
  if (view->hasFocus() && view->currentIndex().isValid()) return view->currentIndex();
  const QModelIndexList selected = view->selectionModel()->selectedIndexes();
  return selected.isEmpty() ? QModelIndex() : selected.first();
}

void chooseRow(QAbstractItemView* view, const QModelIndex& row) {
  QItemSelectionModel* selection = view != nullptr ? view->selectionModel() : nullptr;
  if (selection == nullptr) return;
  if (!row.isValid()) {
    selection->clear();
    return;
  }
  if (view->hasFocus()) {
    selection->setCurrentIndex(row, chooseFlags(view));
  } else {
    selection->select(row, chooseFlags(view));
  }
}
