// Every window and dialog of the desktop program, in one table, so that a
// window added here is checked by each test that walks them (titles, blank
// buttons, cut texts).
#ifndef PROGRAMWINDOWS_H
#define PROGRAMWINDOWS_H

#include <functional>

class QWidget;

namespace guitest {

// Opens each window in turn (the login window and the SMS dialog are the
// program's single instances, the rest new ones deleted afterwards) against
// a started login rig and a panel rig, shows it and hands it to `check` with
// its name; hides it after.
void ForEachProgramWindow(const std::function<void(const char* name, QWidget* window)>& check);

}  // namespace guitest

#endif
