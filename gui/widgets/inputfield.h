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
// The field's font made smaller, down to 8 points, until its hint fits
// beside the icon: an elided hint says nothing.
void fitInputFieldHint(QLineEdit* edit);
void putInputFieldIcon(QLineEdit* edit, const QPixmap& icon);
// A hint in a lighter colour than typed text, so that an empty field does not
// read as filled; it stays so after the field's style sheet is polished.
void lightenPlaceholder(QLineEdit* edit);

#endif
