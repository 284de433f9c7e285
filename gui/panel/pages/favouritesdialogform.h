// The favourites manager's form: header band, the favourites list and the
// other applications, "取消" and "确认".
#ifndef FAVOURITESDIALOGFORM_H
#define FAVOURITESDIALOGFORM_H

class QDialog;
class QLabel;
class QListWidget;
class QPushButton;
class QWidget;

class Ui_FavouritesDialog {
public:
    void setupUi(QDialog* dialog);

    QWidget* verticalLayoutWidget;
    QLabel* logoLabel;
    QLabel* tittleLabel;
    QPushButton* closeWindowsButton;
    QLabel* manageAppLabel;
    QWidget* verticalLayoutWidget_2;
    QLabel* regularAppLabel;
    QListWidget* frdUseListWidget;
    QLabel* allAppLabel;
    QWidget* widget;
    QListWidget* allAppListWidget;
    QPushButton* cancelButton;
    QPushButton* okButton;
};

#endif
