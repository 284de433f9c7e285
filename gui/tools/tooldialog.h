// The tools dialog: component check and repair, access policies, the key's
// certificates, offline certificate making and the other tools.
#ifndef TOOLDIALOG_H
#define TOOLDIALOG_H

#include <QList>
#include <QString>

#include "basedialog.h"
#include "policyinfo.h"
#include "serviceresp.h"

class QPushButton;
class QTimer;
class QTreeWidgetItem;
class Ui_ToolDialog;

struct P10Info {
    QString country;
    QString province;
    QString city;
    QString organization;
    QString department;
    QString common;
    QString email;
    QString p10Path;
};

struct CertPathInfo {
    QString zipPath;
    QString signPath;
    QString encPath;
    QString encKeyPath;
};

class ToolDialog : public BaseDialog {
    Q_OBJECT
public:
    // A certificate or key file larger than this is not sent.
    static constexpr qint64 MAX_CERT_FILE = 64 * 1024;

    explicit ToolDialog(QWidget* parent = nullptr);
    ~ToolDialog() override;

    // The reply to a request; asked: the action the request named, if any.
    void onRecvResponse(const QString& asked, TcpResp resp);
    Ui_ToolDialog* form() const { return ui; }
    const QList<PolicyInfo>& policies() const { return m_policyList; }
    int abnormalCount() const { return m_abnormalCount; }
    // Opens the online certificate request once the identity server's
    // gateway is logged in; otherwise brings up the login window.
    void on_certRequestBtn_clicked();

    // Where the dialog finds the programs and the service log beside it;
    // the program's folder unless a test points it elsewhere.
    QString m_programDir;
    // Prefix of the system folders where browsers look for their hosts
    // (empty: the root; tests use a folder of their own).
    QString m_systemRoot;
    // Folder the file dialogs start in.
    QString m_desktopDir;
    // How the file dialogs are asked; tests answer them.
    QString (*m_saveFileName)(QWidget*, const QString&, const QString&, const QString&);
    QString (*m_openFileName)(QWidget*, const QString&, const QString&, const QString&);
    // How a question is asked (1: yes); tests answer it.
    int (*m_ask)(QWidget*, const QString&);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_treeWidgetItemClicked(QTreeWidgetItem* item, int column);
    void on_logButton_clicked();
    void on_restartServiceButton_clicked();
    void on_spiToolButton_clicked();
    void on_diagnoseButton_clicked();
    void on_repairButton_clicked();
    void on_diagnosFinished();
    void onRepairQuillGateService();
    void onRepairTnfe();
    void onRepairVnic();
    void onRepairChrome();
    void onRepairFirefox();
    void on_searchPolicyButton_clicked();
    void on_stackedWidget_currentChanged(int index);
    void on_exportSignCertButton_clicked();
    void on_exportEncCertButton_clicked();
    void on_requestCertButton_clicked();
    void on_certRenewButton_clicked();
    void on_refreshButton_clicked();
    void on_applyP10Button_clicked();
    void on_importCertButton_clicked();
    void on_pinInputDlg_closed(QString pin, int operType);
    void on_certZipPathButton_clicked();
    void on_signPathButton_clicked();
    void on_encPathButton_clicked();
    void on_encKeyPathButton_clicked();
    void on_anotherButton_clicked();
    void on_anotherOptionButton_clicked();

private:
    void sendAction(const QJsonObject& request);
    void notify(const QString& text, int kind);

    // Component check.
    void initDiagnoseItem();
    void addItemToTableWidget(const QString& icon, const QString& name, void (ToolDialog::*slot)());
    void diagnoseService(const QString& name, int row);
    void diagnoseBridges();
    QString bridgeState(int row) const;
    void diagnoseFinish();
    void setWidgetStatusInReapir(bool busy);
    void setStatus(int row, const QString& status);
    QString status(int row) const;
    // The status of the service, network filter ("tnfe") or virtual
    // network card ("tap0901") row as found now.
    QString componentState(const QString& name) const;
    // Runs one row's repair: the question (when asked), the tool's runs,
    // then the status: the named component's check, or (nullptr) the
    // browser bridge's.
    void repairRow(const char* slot, int row, const QString& question, const QList<QStringList>& runs,
                   const char* component);
    QString browserQuestion(const char* process, const char* text) const;

    // Access policies.
    void initPolicyItem();
    void dealGetPolicyResp(TcpResp& resp);
    void addPolicyTable(const PolicyInfo& policy);

    // Certificates.
    void initCertItem();
    void initCryptoItem();
    void otherMethodExpande();
    void otherMethodCollapse();
    void pickImportFile(const char* caption, const char* filter, class QLineEdit* target);
    void exportCert(int type, const char* fileName);
    void dealGetCertInfoResp(TcpResp& resp);
    void dealGetUserCertResp(TcpResp& resp);
    void dealApplyP10Resp(TcpResp& resp);
    void dealImportCertResp(TcpResp& resp);

    void initOtherItem();

    Ui_ToolDialog* ui;
    int m_abnormalCount = 0;
    QString m_signCertPath;
    QString m_encCertPath;
    QList<PolicyInfo> m_policyList;
    QList<QPushButton*> m_repairButtons;
    QTimer* m_diagnoseTimer = nullptr;
    QString m_pin;
    QString m_lastDir;
    QDialog* m_pinDlg = nullptr;
    P10Info m_p10Info;
    CertPathInfo m_certPath;
    bool m_otherMethod = false;
};

#endif
