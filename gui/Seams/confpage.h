// Stand-in of the settings centre: records how the login window opened it.
#ifndef CONFPAGE_H
#define CONFPAGE_H

#include <QWidget>

class ConfPage : public QWidget {
    Q_OBJECT
public:
    ConfPage(int loginState, int workMode, QWidget* parent = nullptr);

    int m_loginState;
    int m_workMode;
};

#endif
