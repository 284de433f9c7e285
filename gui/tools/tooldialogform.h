// The tools dialog's form: title row, page list and the five pages.
#ifndef TOOLDIALOGFORM_H
#define TOOLDIALOGFORM_H

// Holds the pointers through which the dialog's code reaches its widgets, grouped by page. Forward
// declarations are enough here because the class stores only pointers, so code that calls into a
// widget must include that widget's Qt header itself. A single call to setupUi assigns the
// members; after that they are plain references to objects owned by the dialog's widget tree and
// layouts, and deleting the form leaves those objects alone.
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QStackedWidget;
class QTableWidget;
class QTreeWidget;
class QWidget;

class Ui_ToolDialog {
public:
    // Reading any member before this call reads an indeterminate pointer. The argument becomes the
    // owner of the top layout and the target for slots connected by name.
    void setupUi(QDialog* dialog);

    QLabel* logoLabel;
    QLabel* titleLabel;
    QPushButton* minWindowsButton;
    QPushButton* closeWindowsButton;
    QTreeWidget* treeWidget;
    QStackedWidget* stackedWidget;
    // These five are the pages of stackedWidget, declared in index order from 0 to 4.
    QWidget* componentDetect;
    QWidget* policy;
    QWidget* cert;
    QWidget* applyCert;
    QWidget* other;

    // Component check.
    QLabel* imgLabel;
    QLabel* textLabel;
    QPushButton* diagnoseButton;
    QSpacerItem* repairSpacer;
    QPushButton* repairButton;
    QTableWidget* tableWidget;

    // Access policies.
    QLabel* policyCountLabel;
    QLineEdit* policyLineEdit;
    QPushButton* searchPolicyButton;
    QTableWidget* policyTableWidget;

    // Local certificates.
    QStackedWidget* certStackedWidget;
    // Page 0 of certStackedWidget; lookupCert below is page 1 and holds both certificate cards.
    QWidget* requestCert;
    QLabel* noCertLabel;
    QLabel* noCertImgLabel;
    QPushButton* refreshButton;
    QPushButton* requestCertButton;
    QWidget* lookupCert;
    QWidget* signWidget;
    QLabel* signLabel;
    QLabel* signLgoLabel;
    QLabel* signSerialLabel;
    QLabel* signSerialInfo;
    QLabel* signIssuerLabel;
    QLabel* signIssuerInfo;
    QLabel* signAcceptLabel;
    QLabel* signAcceptInfo;
    QLabel* signStartLabel;
    QLabel* signStartTime;
    QLabel* signEndLabel;
    QLabel* signEndTime;
    QLabel* signCertImgLabel;
    QPushButton* exportSignCertButton;
    QWidget* encWidget;
    QLabel* encLabel;
    QLabel* encLogoLabel;
    QLabel* encSerialLabel;
    QLabel* encSerialInfo;
    QLabel* encIssuerLabel;
    QLabel* encIssuerInfo;
    QLabel* encAcceptLabel;
    QLabel* encAcceptInfo;
    QLabel* encStartLabel;
    QLabel* encStartTime;
    QLabel* encEndLabel;
    QLabel* encEndTime;
    QLabel* encCertImgLabel;
    QPushButton* exportEncCertButton;
    QLabel* validityLabel;
    QPushButton* certRenewButton;

    // Offline certificate making.
    QLabel* applyLabel;
    QLineEdit* countryEdit;
    QLineEdit* provinceEdit;
    QLineEdit* cityEdit;
    QLineEdit* organizationEdit;
    QLineEdit* departmentEdit;
    QLineEdit* userEdit;
    QLineEdit* mailEdit;
    QPushButton* applyP10Button;
    QLabel* importLabel;
    QLabel* signPathLabel;
    QLineEdit* signPathEdit;
    QPushButton* signPathButton;
    QLabel* encPathLabel;
    QLineEdit* encPathEdit;
    QPushButton* encPathButton;
    QLabel* encKeyPathLabel;
    QLineEdit* encKeyPathEdit;
    QPushButton* encKeyPathButton;
    QPushButton* anotherButton;
    QPushButton* anotherOptionButton;
    // Owned by the page's layout, so it must not be deleted through this pointer.
    QSpacerItem* zipSpacer;
    QLabel* certZipPathLabel;
    QLineEdit* certZipPathEdit;
    QPushButton* certZipPathButton;
    QSpacerItem* tipSpacer;
    QLabel* tipLogoLabel;
    QLabel* tipInfoLabel;
    QPushButton* importCertButton;

    // Other tools.
    QPushButton* logButton;
    QPushButton* restartServiceButton;
    QPushButton* spiToolButton;
};

#endif
