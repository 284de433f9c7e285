// The "no applications" picture and text of the portal and the manager.
#ifndef EMPTYHINT_H
#define EMPTYHINT_H

#include <QRect>

class QWidget;

void showEmptyHint(QWidget* on, const QRect& picture, const QRect& text);

#endif
