// The settings centre's form: head row, page tree and the three pages.
#ifndef CONFPAGEFORM_H
#define CONFPAGEFORM_H

// Forward declarations are enough for pointer fields. Code that calls into a widget includes that
// widget's own header, as the settings sources do.
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QVBoxLayout;
class QWidget;

// Holds pointers only. They have no initial value, so none may be read before setupUi has run, and
// none may be used after the dialog that owns the widgets is gone.
class Ui_ConfPage {
public:
    void setupUi(QDialog* dialog);

    QLabel* logoLabel;
    QLabel* confLabel;
    QPushButton* minWindowsButton;
    QPushButton* closeWindowsButton;
    QTreeWidget* treeWidget;
    QStackedWidget* stackedWidget;
    QWidget* nomalConf;
    QWidget* advConf;
    QWidget* ipsecConf;
    // General page.
    QLabel* loginLabel;
    QCheckBox* autoRun;
    QCheckBox* openHome;
    QCheckBox* openPanel;
    QLabel* centerLabel;
    QPushButton* updateConfButton;
    QLabel* serverLabel;
    // Empty after setupUi; buildServerTable places the gateway table and its three buttons in it.
    QVBoxLayout* serverLayout;
    // Advanced page.
    QCheckBox* openDebugLog;
    QCheckBox* socksProxy;
    QLabel* engineLabel;
    QComboBox* engineComboBox;
    QLabel* keyLabel;
    QComboBox* keyComboBox;
    QCheckBox* autoDetectSkfCheckBox;
    QCheckBox* upgradeCheckBox;
    // IPsec page.
    QCheckBox* openModeConfigFlag;
    QCheckBox* enablePhysicalIpCheckBox;
    QLabel* ipsecLabel;
    QLabel* infoLabel;
    QLabel* addrLabel;
    QLineEdit* addrEdit;
    QLabel* maskLabel;
    QLineEdit* maskEdit;
    QLabel* dnsLabel;
    QLineEdit* dnsEdit;
    QLabel* ipsecInfoLabel;
    // Also empty after setupUi, kept as the place below the heading of the protected networks.
    QVBoxLayout* ipsecNetLayout;
};

#endif
