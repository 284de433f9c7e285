// Building the hand-written forms: a named child of a given kind (with its
// text, for the kinds that have one), a named page of a stack, a row of
// widgets.
#ifndef FORMPART_H
#define FORMPART_H

#include <QBoxLayout>
#include <QLatin1String>
#include <QStackedWidget>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <initializer_list>

template <typename T>
T* formPart(QWidget* parent, const char* name, const QString& text = QString())
{
    auto* w = new T(parent);
    w->setObjectName(QLatin1String(name));
    if (!text.isEmpty()) {
        w->setProperty("text", text);
    }
    return w;
}

inline QWidget* formPage(QStackedWidget* stack, const char* name)
{
    auto* page = new QWidget;
    page->setObjectName(QLatin1String(name));
    stack->addWidget(page);
    return page;
}

// The widgets side by side, pushed to the left unless stretch is false.
inline QHBoxLayout* formRow(QBoxLayout* into, std::initializer_list<QWidget*> widgets, bool stretch = true)
{
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets) {
        row->addWidget(w);
    }
    if (stretch) {
        row->addStretch();
    }
    into->addLayout(row);
    return row;
}

#endif
