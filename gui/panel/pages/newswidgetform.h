// The news popup's form: close button, picture, title, the scrolling text
// and the "不再提示" box.
#ifndef NEWSWIDGETFORM_H
#define NEWSWIDGETFORM_H

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QWidget;

class Ui_NewsWidget {
public:
    void setupUi(QWidget* window);

    QWidget* verticalLayoutWidget;
    QPushButton* closeButton;
    QLabel* label;
    QLabel* titleLabel;
    QCheckBox* NoTipsCheckBox;
    QScrollArea* scrollArea;
    QWidget* contentWidget;
    QLabel* contentLabel;
};

#endif
