// The work-mode page: the current mode's picture and the two others.
#ifndef WORKMODEWINDOW_H
#define WORKMODEWINDOW_H

#include <QWidget>

class QLabel;

// Holds pointers into the widget tree without owning the labels; they are unset until setupUi
// runs.
class Ui_WorkModeWindow {
public:
    void setupUi(QWidget* window);

    QLabel* curLabel;
    QLabel* curModeLabel;
    QLabel* otherLabel;
    QLabel* otherModeLabel1;
    QLabel* otherModeLabel2;
};

class WorkModeWindow : public QWidget {
    Q_OBJECT
public:
    explicit WorkModeWindow(QWidget* parent = nullptr);
    ~WorkModeWindow() override;

    // Takes 0 for normal, 1 for enhanced and 2 for isolated; other values show as normal.
    void setWorkMode(int mode);

    Ui_WorkModeWindow* m_ui;

private:
    void setLabelImg(const QString& path, QLabel* label, const QString& name);
};

#endif
