// Where the screen reader's bus (at-spi) is told the program's controls are. Qt 5 answers
// it in the program's scaled pixels; the desktop (a magnifier following the focus, a
// reader's pointer) counts in the screen's own: at scale 2 every place was half of what
// is drawn. Qt's object on that bus is wrapped so that places and sizes go out, and points
// come in, in the screen's pixels.
#pragma once

// Watches for Qt's connection to that bus (made late, and again when a screen reader
// starts) and wraps its object once it is there. Called once, with the application object.
void answerScreenReaderInScreenPixels();

class QAccessibleInterface;
class QString;

// The name the screen reader's bus is told for `node`: its own, or for the corner of a
// table's headers (listed by Qt as the table's first item, without one) "Table corner".
QString nameForScreenReader(QAccessibleInterface* node);
