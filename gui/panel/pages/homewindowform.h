// The home window's form: the greeting, the connection and traffic cards,
// the running time and the favourites list.
#ifndef HOMEWINDOWFORM_H
#define HOMEWINDOWFORM_H

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QWidget;

class Ui_HomeWindow {
public:
    // Must run before a field below is read, as the pointers have no initial value. The widgets
    // end up under window in the parent tree, so they are deleted with it and not by this class.
    void setupUi(QWidget* window);

    QStackedWidget* panelStack;
    QWidget* homeWidget;
    QLabel* welcomeLabel;
    // Index 0 is gateway, index 1 is rate.
    QStackedWidget* stackwidget;
    QWidget* gateway;
    QWidget* gatewayback;
    QPushButton* gatewayInfo;
    QLabel* conLabel;
    QLabel* unconLabel;
    QLabel* conCntLabel;
    QLabel* unconCntLabel;
    QLabel* titleLabel;
    QWidget* rate;
    QWidget* rateback;
    QWidget* verticalLayoutWidget_2;
    // Fixed area of 275 by 125 above the traffic totals.
    QWidget* widget;
    QLabel* sendTotalLabel;
    QLabel* sendTotalValue;
    QLabel* recvTotalLabel;
    QLabel* recvTotalValue;
    QLabel* clockLabel;
    QLabel* onlineLabel;
    QWidget* verticalLayoutWidget_3;
    QLabel* comAppLabel;
    QListWidget* listWidget;
    QWidget* tipsWidget;
    QLabel* tipsLabel;
};

#endif
