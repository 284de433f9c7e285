// The gateway editor's form.
#ifndef GATEWAYCONFFORM_H
#define GATEWAYCONFFORM_H

// Gives the dialog named access to the widgets, layout and spacers that setupUi creates.
class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

// The pointers are indeterminate until setupUi has run, and deleting the object frees none of what
// they point to.
class Ui_GateWayConf {
public:
    void setupUi(QDialog* dialog);

    QVBoxLayout* mainLayout;
    QLabel* logoLabel;
    QLabel* tittleLabel;
    QPushButton* serverCloseButton;
    QPushButton* sslButton;
    QPushButton* ipsecButton;
    QPushButton* uasButton;
    QLabel* addrLabel;
    QLineEdit* addrEdit;
    QLabel* portLabel;
    QLineEdit* portEdit;
    QLabel* aliasLabel;
    QLineEdit* aliasEdit;
    QPushButton* advButton;
    QPushButton* advOptionButton;
    QCheckBox* defaultCheckBox;
    QCheckBox* HttpsCheckBox;
    QCheckBox* subAuthCheckBox;
    QCheckBox* thirdAuthCheckBox;
    // Each spacer sits directly above its check box and shrinks to 0 when that box is hidden.
    QSpacerItem* defaultSpacer;
    QSpacerItem* httpsSpacer;
    QSpacerItem* subAuthSpacer;
    QSpacerItem* thirdAuthSpacer;
    QLabel* infoLabel;
    QPushButton* serverCancelButton;
    QPushButton* serverOkButton;
};

#endif
