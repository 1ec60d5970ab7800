// Where the program's windows open: within the available area (the screen less its panels)
// of the screen that holds the window's parent, or, for a window without one, of the
// window the person was working in, else of the primary screen.
#pragma once

class QWidget;

// From now on, each time the window is shown it is placed within that area: centred over
// its parent (or the area) the first time, where it was left afterwards, moved in where
// it sticks out and shrunk (not below its minimum size) where it is larger. When the
// program itself grows the open window (a picture arrived), it is moved back in; a size
// or place the person chose through the window manager is left alone.
void keepWithinScreen(QWidget* window);

// Places the window within that area once, now.
void placeWithinScreen(QWidget* window);
