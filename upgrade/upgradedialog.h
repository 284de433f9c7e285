// Offers the new version with its release notes.
#ifndef UPGRADEDIALOG_H
#define UPGRADEDIALOG_H

#include "framelessdialog.h"

namespace Ui {
class UpgradeDialog;
}

class UpgradeDialog : public FramelessDialog {
    Q_OBJECT
public:
    explicit UpgradeDialog(QWidget* parent = nullptr);
    ~UpgradeDialog() override;

    void setVersion(const QString& version);
    // notes: already escaped text with "<br>" line breaks.
    void setUpdateContent(const QString& notes);

signals:
    // The cancel confirmation is open (tests answer it).
    void confirmShown(QDialog* box);

private slots:
    void on_closeButton_clicked();

private:
    Ui::UpgradeDialog* m_ui;
};

#endif
