// Labels beside the controls they name, as in Qt's own dialogs: a screen reader reads the
// label as the name of its buddy, and a click on the label beside a check box toggles it.
#pragma once

class QWidget;

// For every label under `root` that has a buddy: the buddy without an accessible name takes
// the label's text (Qt names buttons by their own text and item views by their accessible
// name only), and a click on the label presses a checkable button buddy. Call once the
// form is set up.
void adoptLabelBuddies(QWidget* root);
