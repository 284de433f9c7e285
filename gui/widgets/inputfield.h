// The look of the login windows' input fields: placeholder, font, the
// caller's style sheet, a 16 x 16 icon inside the field's left end and a
// soft blue shadow.
#ifndef INPUTFIELD_H
#define INPUTFIELD_H

#include <QString>

class QLineEdit;
class QPixmap;

void styleInputField(QLineEdit* edit, const QPixmap& icon, const QString& placeholder, const QString& styleSheet);
// The icon alone: the text starts after it.
void putInputFieldIcon(QLineEdit* edit, const QPixmap& icon);

#endif
