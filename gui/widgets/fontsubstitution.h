// Maps the font families the windows name to faces Debian ships.
#ifndef FONTSUBSTITUTION_H
#define FONTSUBSTITUTION_H

#include <QString>

// Called once at start-up, before the first window is built.
void installFontSubstitutions();
// The application style sheet (":/res/style.qss").
QString loadStyleSheet();

#endif
