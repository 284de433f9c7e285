// Pictures that say nothing, found in the pixels a widget draws: one picture
// shown for two things, the plain stand-in (a disc with its mark, a ring, a
// block of one colour), and a label another widget lies over.
#ifndef PICTURECHECKS_H
#define PICTURECHECKS_H

#include <QImage>
#include <QString>
#include <QStringList>

class QWidget;

namespace guitest {

// Whether a and b show one picture: the ink of each (against the colour
// round its rim) cut to its bounds is the same, wherever it stands.
bool SamePicture(const QImage& a, const QImage& b);
// "disc", "ring" or "block" when the image shows only the stand-in: one
// colour (a small mark inside may differ) in a plain shape; empty else.
QString StandInKind(const QImage& image);
// The visible labels with text of window that another visible widget (not
// one holding the label, nor one it holds) lies over.
QStringList CoveredLabels(QWidget* window);

}  // namespace guitest

#endif
