// Lists and tables whose rows are chosen from the keyboard: the row the keyboard is on is
// the chosen row, drawn and told to a screen reader as the one focused row while the view
// has the focus, and no row is told focused while another control has it.
#pragma once

#include <functional>

#include <QModelIndex>

class QAbstractItemView;

// From now on, in `view` (which has its model):
// - taking the focus (Tab, a mnemonic, the program) makes the chosen row (the selected
//   one, else the first) current, so the focus is drawn and told on a row at once;
// - the current row is the selected one wherever the keyboard or the program moves it;
// - losing the focus leaves no row current (the selection stays the choice), since a
//   reader takes the current row of a view for a focused control;
// - Return, Enter and Space call `activate` with the current row, as a click or a
//   double click does (with no row they are the window's, Return its default button's);
// - no row is edited in place.
void chooseRowsByKeyboard(QAbstractItemView* view, std::function<void(const QModelIndex&)> activate = {});
// Set (true) on a view whose rows take Return (DialogKeys then draws no default button).
constexpr char kReturnActsOnRow[] = "kestrovaReturnActsOnRow";

// The row chosen in `view`: the current one while it has the focus, else the selected
// one; invalid when none is.
QModelIndex chosenRow(const QAbstractItemView* view);

// Makes `row` the chosen row of `view`: current too when the view has the focus.
void chooseRow(QAbstractItemView* view, const QModelIndex& row);
