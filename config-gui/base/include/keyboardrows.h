// Lists and tables whose rows are chosen from the keyboard: the row the keyboard is on is
// the chosen row, drawn and told to a screen reader as the one focused row while the view
// has the focus, and no row is told focused while another control has it.
#pragma once

#include <functional>

#include <QColor>
#include <QModelIndex>

class QAbstractItemView;
class QPainter;
class QPalette;
class QRect;

// From now on, in `view` (which has its model):
// - taking the focus (Tab, a mnemonic, the program) makes the chosen row (the selected
//   one, else the first) current, so the focus is drawn and told on a row at once;
// - the current row is the selected one wherever the keyboard or the program moves it;
// - losing the focus leaves no row current (the selection stays the choice), since a
//   reader takes the current row of a view for a focused control;
// - Return, Enter and Space call `activate` with the current row, as a click or a
//   double click does (with no row they are the window's, Return its default button's);
// - no row is edited in place;
// - the focused row is framed as drawRowFocus does (a view with the toolkit's own item
//   delegate gets one that does; a delegate of its own calls drawRowFocus).
void chooseRowsByKeyboard(QAbstractItemView* view, std::function<void(const QModelIndex&)> activate = {});
// Set (true) on a view whose rows take Return (DialogKeys then draws no default button).
constexpr char kReturnActsOnRow[] = "kestrovaReturnActsOnRow";

// The row chosen in `view`: the current one while it has the focus, else the selected
// one; invalid when none is.
QModelIndex chosenRow(const QAbstractItemView* view);

// Makes `row` the chosen row of `view`: current too when the view has the focus.
void chooseRow(QAbstractItemView* view, const QModelIndex& row);

// The focus of the keyboard drawn on a row: a frame two pixels wide at every scale, just
// inside `row`, in the style's focus colour (rowFocusColor). Where a view's row spans cells,
// each cell draws the row's frame clipped to itself.
void drawRowFocus(QPainter* painter, const QRect& row, const QPalette& palette, const QColor& fill);
// The style's highlight, darkened (or, on a dark row, lightened) until it stands out at
// least 3:1 from the row's `fill` and from the view's base, so the frame is seen on a
// chosen row and on any other.
QColor rowFocusColor(const QPalette& palette, const QColor& fill);
// Contrast of two colours as the accessibility guidelines measure it (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);
