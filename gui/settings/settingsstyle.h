// Look shared by the settings windows: fonts, the address pattern of their
// line edits, the tables with their button rows and the dialogs' title band.
#ifndef SETTINGSSTYLE_H
#define SETTINGSSTYLE_H

#include <initializer_list>

#include <QFont>
#include <QString>
#include <QStringList>

class QBoxLayout;
class QPushButton;
class QTableWidget;
class QWidget;

namespace settingsstyle {

// A dotted address without leading zeros, first part 1-255, others 0-255.
extern const char kAddressPattern[];

QFont Font(int points, int weight);
// No focus, no editing, whole-row single selection, no frame, no grid,
// headers hidden, last column stretched.
void SetupTable(QTableWidget* table, const QString& style);
void SetTitleRow(QTableWidget* table, const QStringList& titles, Qt::Alignment alignment);
// A 55 x 25 button of a table's row: blue, or red for a delete button.
QPushButton* TableButton(QWidget* parent, const QString& text, bool red);
// A blue (or red) button's style before the pointer reaches it, and while locked.
QString RestingButtonStyle(bool red);
// The style of a blue or red button for enter (0), leave (1), press (2), release (3).
QString ButtonState(bool red, int state);
// The table with its own scroll bars, the row of buttons under it.
void PlaceTable(QBoxLayout* layout, QTableWidget* table, std::initializer_list<QPushButton*> buttons);
// A dark title band 35 pixels high over a light body.
void PaintDialogBands(QWidget* dialog);

}  // namespace settingsstyle

#endif
