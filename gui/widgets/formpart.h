// Building the hand-written forms: a named child of a given kind.
#ifndef FORMPART_H
#define FORMPART_H

#include <QLatin1String>

class QWidget;

template <typename T>
T* formPart(QWidget* parent, const char* name)
{
    auto* w = new T(parent);
    w->setObjectName(QLatin1String(name));
    return w;
}

#endif
