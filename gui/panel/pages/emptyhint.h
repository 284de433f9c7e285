// Pictures of the panel pages: a picture stretched over a label, and the
// "no applications" picture and text of the portal and the manager.
#ifndef EMPTYHINT_H
#define EMPTYHINT_H

#include <QRect>

class QWidget;

class QLabel;
class QString;

void setScaledPicture(const QString& path, QLabel* label);
void showEmptyHint(QWidget* on, const QRect& picture, const QRect& text);

#endif
