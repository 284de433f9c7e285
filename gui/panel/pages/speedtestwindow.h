// The speed-test page: ten seconds of repeated downloads from the gateway
// directly, then ten through the tunnel, with the live rate on a gauge.
#ifndef SPEEDTESTWINDOW_H
#define SPEEDTESTWINDOW_H

#include <QWidget>

class DownLoadThread;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class RateRound;

class Ui_SpeedTestWindow {
public:
    void setupUi(QWidget* window);
    QWidget* testWidget;
    QWidget* testBackWidget;
    QLabel* gateDirecLabel;
    QLabel* externalSpeed;
    QLabel* externalLabel;
    QLabel* vpnVnicLabel;
    QLabel* intranetSpeed;
    QLabel* intranetLabel;
    QPushButton* startTestButton;
    QPushButton* historyTestButton;
    QLabel* valueLabel;
    QProgressBar* testBar;
};

class SpeedTestWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int TICK_MS = 100;
    static constexpr int PHASE_TICKS = 100;

    explicit SpeedTestWindow(QWidget* parent = nullptr);
    ~SpeedTestWindow() override;
    void setSpeedTestUrl(int gatewayType, QString& directUrl, QString& tunnelUrl);
    // The result line of a phase: bytes counted over ticks of 100 ms, in KB
    // of 1024 per second like the gauge.
    static QString rateText(quint64 bytes, int ticks);

    Ui_SpeedTestWindow* m_ui;
    RateRound* m_rateRound;
    QString m_directUrl;
    QString m_tunnelUrl;
    bool m_isDirectTest = true;
    quint64 m_downloadBytes = 0;
    // Every byte of the phase so far, for the result: the gauge's count
    // lags by up to 0.9 s, which the full ten seconds would not.
    quint64 m_phaseBytes = 0;
    int m_lastTick = 0;
    int m_tickCount = 0;
    int m_finishCount = 0;
    QTimer* m_testTimer;
    DownLoadThread* m_downLoadThread = nullptr;

signals:
    void updateTestBarValue(int value);

public slots:
    void onDownLoadProgress(qulonglong downLoadValue, qulonglong totalValue);
    void onDownLoadFinish();
    void onDownLoadError();

private slots:
    void on_startTestButton_clicked();
    void onSpeedTestTimeout();

private:
    void speedTestInit();
    void on_startDownLoad(const QString& url);
    void stopDownLoad();
};

#endif
