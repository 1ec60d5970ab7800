// What a screen reader is told a window or a picture is. Qt exposes a window made of a
// plain widget (every window here but the main one) as a "filler", and a widget that draws
// a picture itself as one too: the program's windows are dialogs, and a widget whose
// dynamic property "accessibleRole" is "graphic" (a picture), "canvas" (an area one
// draws on) or "busy" (a busy indicator: a progress bar without a value) is that; a table
// whose property is "controls" (its cells hold controls) is told as a panel of them.
#pragma once

// Gives `widget` one of those roles after it was built (the property set at once is enough
// for a widget that made no interface as it was built; a table does make one).
class QString;
class QWidget;
void setAccessibleRole(QWidget* widget, const QString& role);

// Teaches Qt's accessibility those roles; done once for the process as its application
// object is made (the windows' library does it), before any window is asked for.
void exposeAccessibleRoles();

// Interfaces of the program's own for some of Qt's widgets: page tabs told as focused only
// while their bar has the focus, scroll bars and message-box icons with names. Qt asks the
// factory installed last first, and installs its own with the application object: these
// are installed once that object is whole (as the first window is made).
void exposeOwnInterfaces();
