/*
 * Supplies the common look of the settings windows as free functions that keep no state. A window
 * prepares a table with SetupTable, fills its first row through SetTitleRow, makes buttons with
 * TableButton and hands both to PlaceTable for layout. Dialogs call PaintDialogBands from their
 * paint events.
 */
#include "settingsstyle.h"

#include <QBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>

namespace settingsstyle {

// Each part is spelled out as 100-199, 200-249, 250-255, 10-99 or one digit, so "256" and "010"
// don't match. The extern declaration in the header gives this constant external linkage, which a
// namespace-scope const otherwise lacks.
const char kAddressPattern[] =
    "^(1\\d{2}|2[0-4]\\d|25[0-5]|[1-9]\\d|[1-9])\\.(1\\d{2}|2[0-4]\\d|25[0-5]|[1-9]\\d|\\d)\\."
    "(1\\d{2}|2[0-4]\\d|25[0-5]|[1-9]\\d|\\d)\\.(1\\d{2}|2[0-4]\\d|25[0-5]|[1-9]\\d|\\d)$";

namespace {

// Every selector names "vertical", because PlaceTable derives the horizontal bar's style by
// replacing that word.
const char kScrollStyle[] =
    "QScrollBar:vertical{background:rgb(188,196,208);width:6px;border-radius:3px;}"
    "QScrollBar::handle:vertical{background:rgb(188,196,208);border-radius:3px;}"
    "QScrollBar::add-page:vertical{background:rgb(244,245,251);}"
    "QScrollBar::sub-page:vertical{background:rgb(244,245,251);}"
    "QScrollBar::add-line:vertical {background:rgb(244,245,251);}"
    "QScrollBar::sub-line:vertical {background:rgb(244,245,251);}";

}  // namespace

// The weight is on Qt's 0-99 scale, where 50 is normal and 63 demi-bold. If the family isn't
// installed, Qt substitutes another.
QFont Font(int points, int weight)
{
    QFont font(QStringLiteral("FZLanTingHei-R-GBK"), points);
    font.setWeight(weight);
    return font;
}

void SetupTable(QTableWidget* table, const QString& style)
{
    table->horizontalHeader()->setVisible(false);
    table->verticalHeader()->setVisible(false);
    // A hidden header still governs the column widths.
    table->horizontalHeader()->setStretchLastSection(true);
    table->setFocusPolicy(Qt::NoFocus);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setFrameShape(QFrame::NoFrame);
    table->setShowGrid(false);
    table->setStyleSheet(style);
}

// The titles are ordinary cells of row 0, standing in for the hidden header. That row and enough
// columns must exist beforehand, since setItem() doesn't create them.
void SetTitleRow(QTableWidget* table, const QStringList& titles, Qt::Alignment alignment)
{
    for (int col = 0; col < titles.size(); ++col) {
        auto* item = new QTableWidgetItem(titles.at(col));
        item->setTextAlignment(alignment);
        // Keeps a click on the titles from selecting the row's cells.
        item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        item->setFont(Font(9, 63));
        table->setItem(0, col, item);
    }
}

QString ButtonState(bool red, int state)
{
    static const char* const blue[] = {
        "background-color:#e9f0fc; border-color:#a8C0ea; border-width:1px; border-radius:2px; border-style:solid; "
        "color:#2e3e59;",
        "background-color:#e9f0fc; border:none; border-radius:2px; color:#2e3e59;",
        "background-color:#dee8f9; border:none; border-radius:2px; color:#2e3e59;",
        "background-color:#e9f0fc; border:none; border-radius:2px; color:#2e3e59;"};
    static const char* const redStyles[] = {
        "background-color:rgba(224,32,32,0.1); border-color:#e02020; border-width:1px; border-radius:2px; "
        "border-style:solid; color:#e02020;",
        "background-color:rgba(224,32,32,0.1); border:none; border-radius:2px; color:#e02020;",
        "background-color:rgba(224,32,32,0.18); border:none; border-radius:2px; color:#e02020;",
        "background-color:rgba(224,32,32,0.1); border:none; border-radius:2px; color:#e02020;"};
    // The mask keeps the index within the four entries: 4 wraps to 0 and -1 to 3.
    return QLatin1String((red ? redStyles : blue)[state & 3]);
}

// Selectors are needed here because a widget's style sheet also reaches its tooltip, and because
// the disabled look applies to one state only.
QString RestingButtonStyle(bool red)
{
    // Locked (logged in, or a login running), a button looks it.
    return (red ? QStringLiteral("QPushButton{background-color:rgba(224,32,32,0.1);border:none;border-radius:2px;"
                                 "color:#e02020;} QToolTip{background-color:transparent;}")
                : QStringLiteral("QPushButton{background-color:#e9f0fc;border:none;border-radius:2px;color:#2e3e59;} "
                                 "QToolTip{background-color:transparent;}")) +
           QStringLiteral(" QPushButton:disabled{background-color:#ececef;color:#a3a9b4;}");
}

QPushButton* TableButton(QWidget* parent, const QString& text, bool red)
{
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(55, 25);
    button->setFont(Font(10, 50));
    button->setStyleSheet(RestingButtonStyle(red));
    return button;
}

void PlaceTable(QBoxLayout* layout, QTableWidget* table, std::initializer_list<QPushButton*> buttons)
{
    auto* vertical = new QScrollBar(Qt::Vertical, table);
    vertical->setStyleSheet(QLatin1String(kScrollStyle));
    auto* horizontal = new QScrollBar(Qt::Horizontal, table);
    // Works on a copy, so the shared constant stays as it is.
    horizontal->setStyleSheet(QString::fromLatin1(kScrollStyle).replace(QStringLiteral("vertical"),
                                                                         QStringLiteral("horizontal")));
    // The table takes ownership of the bar and deletes the one it had.
    table->setVerticalScrollBar(vertical);
    table->setHorizontalScrollBar(horizontal);
    layout->setSpacing(10);
    layout->addWidget(table);
    auto* row = new QHBoxLayout;
    for (QPushButton* b : buttons) {
        row->addWidget(b);
    }
    // Pushes the buttons to the left; the stretch added to the outer layout below keeps table and
    // row at the top.
    row->addStretch();
    layout->addLayout(row);
    layout->addStretch();
}

// Must run inside the widget's paint event, as QPainter can't draw on a widget at other times.
void PaintDialogBands(QWidget* dialog)
{
    QPainter painter(dialog);
    painter.setBrush(QBrush(QColor(46, 62, 89)));
    // A QRect built from two points includes both corners, so 0 to 34 makes 35 rows and the body
    // starts at 35.
    painter.drawRect(QRect(QPoint(0, 0), QPoint(dialog->width() - 1, 34)));
    painter.setBrush(QBrush(QColor(244, 245, 251)));
    // drawRect() also strokes an outline; starting at -1 puts its left line outside the dialog.
    painter.drawRect(QRect(QPoint(-1, 35), QPoint(dialog->width() - 1, dialog->height() - 1)));
}

}  // namespace settingsstyle
