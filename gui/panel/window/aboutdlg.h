// The about box: product name, description, version and the Qt notice.
#ifndef ABOUTDLG_H
#define ABOUTDLG_H

#include "basedialog.h"

class QLabel;
class QPushButton;

class Ui_AboutDlg {
public:
    void setupUi(QDialog* dialog);
    QLabel* tittleLabel;
    QPushButton* closeButton;
    QLabel* qtLabel;
    QPushButton* aboutQtButton;
    QLabel* logoLabel;
    QLabel* logoEngLabel;
    QLabel* logoChnLabel;
    QLabel* versionLabel;
    QLabel* noticeLabel1;
    QLabel* noticeLabel2;
    QLabel* noticeLabel3;
};

class AboutDlg : public BaseDialog {
    Q_OBJECT
public:
    explicit AboutDlg(QWidget* parent = nullptr);
    ~AboutDlg() override;
    // Where the bottom picture is drawn in a dialog of the given size.
    static QRect pictureRect(int width, int height);

    Ui_AboutDlg* m_ui;

private slots:
    void on_aboutQtButton_clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
};

#endif
