// What a screen reader is told a window or a picture is. Qt exposes a window made of a
// plain widget (every window here but the main one) as a "filler", and a widget that draws
// a picture itself as one too: the program's windows are dialogs, and a widget whose
// dynamic property "accessibleRole" is "graphic" (a picture) or "canvas" (an area one
// draws on) is that.
#pragma once

// Teaches Qt's accessibility those roles; done once for the process as its application
// object is made (the windows' library does it), before any window is asked for.
void exposeAccessibleRoles();
