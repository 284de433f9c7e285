// A push button that remembers the table cell it stands in.
#ifndef TABLEBUTTON_H
#define TABLEBUTTON_H

#include <QPushButton>

class TableButton : public QPushButton {
public:
    TableButton(const QString& text, int row, int column, QWidget* parent = nullptr)
        : QPushButton(text, parent), m_row(row), m_column(column)
    {
    }

    int row() const { return m_row; }
    int column() const { return m_column; }

private:
    int m_row;
    int m_column;
};

#endif
