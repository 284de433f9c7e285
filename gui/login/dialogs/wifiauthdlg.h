// Guides the user through a Wi-Fi hotspot's sign-in portal: probes the
// hotspot for the portal's address, opens it in the desktop's browser and
// lets the probe's and the portal's traffic through while it is open.
#ifndef WIFIAUTHDLG_H
#define WIFIAUTHDLG_H

#include <QString>

#include "basedialog.h"

class QThread;
class Ui_WifiAuthDlg;

class WifiAuthDlg : public BaseDialog {
    Q_OBJECT
public:
    static constexpr int PROBE_PORT = 80;
    static constexpr int FALLBACK_PORT = 8090;

    WifiAuthDlg(const QString& wlanName, const QString& probeAddr, QWidget* parent = nullptr);
    ~WifiAuthDlg() override;

    void EditPassedNetRule(const QString& addr, int port, bool pass);

    Ui_WifiAuthDlg* form() const { return ui; }
    QString authUrl() const { return m_authUrl; }
    QString pageText() const { return m_pageText; }
    bool probing() const { return m_probeDone == 0; }
    // The file the page text is shown from.
    static QString pageTextPath();

public slots:
    void on_redirectUrlFinished(QString redirectUrl, QString downloadData);

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void on_closeButton_clicked();
    void on_searchButton_clicked();
    void on_responseButton_clicked();
    void on_openAuthPageButton_clicked();

private:
    Ui_WifiAuthDlg* ui;
    QString m_wlanName;
    QString m_probeAddr;
    QString m_authUrl;
    QString m_authHost;
    int m_authPort = 0;
    QString m_pageText;
    QThread* m_probeThread = nullptr;
    int m_probeDone = 1;
};

#endif
