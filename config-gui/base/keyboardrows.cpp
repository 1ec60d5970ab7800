#include "keyboardrows.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QStyledItemDelegate>

#include <cmath>
#include <utility>

namespace {

QItemSelectionModel::SelectionFlags chooseFlags(const QAbstractItemView* view) {
  QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::ClearAndSelect;
  if (view->selectionBehavior() == QAbstractItemView::SelectRows) flags |= QItemSelectionModel::Rows;
  return flags;
}

// The toolkit's item delegate with the focused row framed as drawRowFocus does, in place of
// the style's own frame (faint, dotted, one pixel at any scale, only on one cell of a row).
class RowFocusDelegate : public QStyledItemDelegate {
public:
  explicit RowFocusDelegate(QAbstractItemView* view) : QStyledItemDelegate(view), view(view) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem plain(option);
    plain.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, plain, index);
    const QModelIndex current = view->currentIndex();
    if (!view->hasFocus() || !current.isValid() || current.parent() != index.parent()) return;
    QRect row = option.rect;
    if (view->selectionBehavior() == QAbstractItemView::SelectRows) {
      if (current.row() != index.row()) return;
      const QAbstractItemModel* model = index.model();
      for (int column = 0; column < model->columnCount(index.parent()); ++column) {
        const QRect cell = view->visualRect(model->index(index.row(), column, index.parent()));
        if (!cell.isEmpty()) row |= cell;
      }
    } else if (current != index) {
      return;
    }
    const QPalette::ColorGroup group = option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    const QColor fill = option.palette.color(group, option.state & QStyle::State_Selected ? QPalette::Highlight : QPalette::Base);
    painter->save();
    painter->setClipRect(option.rect, Qt::IntersectClip);
    drawRowFocus(painter, row, option.palette, fill);
    painter->restore();
  }

private:
  QAbstractItemView* view;
};

class RowChooser : public QObject {
public:
  RowChooser(QAbstractItemView* view, std::function<void(const QModelIndex&)> activate)
      : QObject(view), view(view), activate(std::move(activate)) {
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QAbstractItemDelegate* delegate = view->itemDelegate();
    if (delegate != nullptr && delegate->metaObject() == &QStyledItemDelegate::staticMetaObject) {
      view->setItemDelegate(new RowFocusDelegate(view));
    }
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
        // The frame spans the row's cells: all of them are drawn anew, as on FocusOut.
        view->viewport()->update();
        follow();   // a model given later brings a selection model of its own
        // A click chooses the row it lands on itself.
        if (static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason) break;
        QModelIndex row = chosenRow(view);
        if (!row.isValid()) row = first();
        if (row.isValid()) view->selectionModel()->setCurrentIndex(row, chooseFlags(view));
        break;
      }
      case QEvent::FocusOut:
        view->viewport()->update();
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

namespace {
double luminance(const QColor& c) {
  const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor rowFocusColor(const QPalette& palette, const QColor& fill) {
  const QColor base = palette.color(QPalette::Active, QPalette::Base);
  const auto seen = [&](const QColor& c) { return contrastRatio(c, fill) >= 3.0 && contrastRatio(c, base) >= 3.0; };
  QColor focus = palette.color(QPalette::Active, QPalette::Highlight);
  // Darker on a light row, lighter on a dark one, in the highlight's hue.
  const bool darkRow = luminance(fill) < 0.18;
  // Each shade as the 8 bits a channel it is drawn with, so the colour compared is the one drawn.
  for (int step = 0; step < 24 && !seen(focus); ++step) {
    focus = QColor((darkRow ? focus.lighter(115) : focus.darker(115)).rgb());
  }
  if (seen(focus)) return focus;
  // No shade of it does on both: the one of black and white that stands out most from the row.
  return contrastRatio(Qt::black, fill) >= contrastRatio(Qt::white, fill) ? QColor(Qt::black) : QColor(Qt::white);
}

void drawRowFocus(QPainter* painter, const QRect& row, const QPalette& palette, const QColor& fill) {
  if (row.width() < 6 || row.height() < 6) return;
  const QColor colour = rowFocusColor(palette, fill);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, false);
  // Two pixels of the view's units, so a scale of 1.5 or 2 draws three or four of the
  // screen's: as plain at every scale as at 1. Filled, not stroked: no pen is drawn thinner.
  constexpr int kWidth = 2;
  const QRect frame = row.adjusted(1, 1, -1, -1);
  painter->fillRect(QRect(frame.left(), frame.top(), frame.width(), kWidth), colour);
  painter->fillRect(QRect(frame.left(), frame.bottom() - kWidth + 1, frame.width(), kWidth), colour);
  painter->fillRect(QRect(frame.left(), frame.top(), kWidth, frame.height()), colour);
  painter->fillRect(QRect(frame.right() - kWidth + 1, frame.top(), kWidth, frame.height()), colour);
  painter->restore();
}
