// The work-mode page: the current mode's picture and the two others.
#ifndef MODEWINDOW_H
#define MODEWINDOW_H

#include <QWidget>

class QLabel;

// The label pointers have no initial value, so they must be assigned before anything reads them.
class Ui_ModeWindow {
public:
    void setupUi(QWidget* window);

    QLabel* curLabel;
    QLabel* curModeLabel;
    QLabel* otherLabel;
    QLabel* otherModeLabel1;
    QLabel* otherModeLabel2;
};

class ModeWindow : public QWidget {
    Q_OBJECT
public:
    explicit ModeWindow(QWidget* parent = nullptr);
    ~ModeWindow() override;

    void setWorkMode(int mode);

    // Public, so code outside the class can reach the labels directly.
    Ui_ModeWindow* m_ui;

private:
    void setLabelImg(const QString& path, QLabel* label, const QString& name);
};

#endif
