/*
 * Measures download speed in two timed phases, first over the direct address and then over the
 * tunnel address. A click resets the counters, starts a download and starts the timer, whose ticks
 * are the only clock of the test. Progress signals add up the bytes and drive the gauge and bar,
 * and a finished transfer is fetched again until the phase has used its ticks. The tick handler
 * then writes the result and either starts the second phase or ends the test. A download error
 * ends it at once, in either phase.
 */
#include "speedtestwindow.h"

#include <cmath>

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "downloadthread.h"
#include "messageboxdialog.h"
#include "ownedmodal.h"
#include "quillgatelog.h"
#include "rateround.h"

#define TWLOG(level, text) QGLOG(level, "speedtestwindow", text)

namespace {

QLabel* speedLabel(QWidget* parent, const char* name, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setMinimumSize(10, 20);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Builds one result: an icon with a value above its caption. The value label is returned and the
// other two come back through the reference parameters, so that the caller can keep all three. The
// value reads "---" until the first test starts.
QLabel* resultColumn(QWidget* parent, QHBoxLayout* row, const char* icon, const char* value, const char* caption,
                     const QString& captionText, QLabel*& iconLabel, QLabel*& captionLabel)
{
    iconLabel = new QLabel(parent);
    iconLabel->setObjectName(QLatin1String(icon));
    iconLabel->setFixedSize(25, 25);
    row->addWidget(iconLabel);
    row->addSpacing(5);
    auto* column = new QVBoxLayout;
    QLabel* valueLabel = speedLabel(parent, value, QStringLiteral("---"));
    captionLabel = speedLabel(parent, caption, captionText);
    column->addWidget(valueLabel);
    column->addWidget(captionLabel);
    row->addLayout(column);
    return valueLabel;
}

}  // namespace

void Ui_SpeedTestWindow::setupUi(QWidget* window)
{
    window->setObjectName(QStringLiteral("SpeedTestWindow"));
    window->resize(305, 473);
    window->setWindowTitle(QStringLiteral("Form"));
    auto* stack = new QStackedWidget(window);
    stack->setObjectName(QStringLiteral("panelStack"));
    stack->setGeometry(0, 0, 305, 473);
    testWidget = new QWidget;
    testWidget->setObjectName(QStringLiteral("testWidget"));
    stack->addWidget(testWidget);
    testBackWidget = new QWidget(testWidget);
    testBackWidget->setObjectName(QStringLiteral("testBackWidget"));
    testBackWidget->setGeometry(10, 35, 290, 405);

    auto* results = new QWidget(testBackWidget);
    results->setObjectName(QStringLiteral("horizontalLayoutWidget"));
    results->setGeometry(0, 20, 290, 44);
    auto* row = new QHBoxLayout(results);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    externalSpeed = resultColumn(results, row, "gateDirecLabel", "externalSpeed", "externalLabel",
                                 QStringLiteral("网关直连"), gateDirecLabel, externalLabel);
    row->addSpacing(20);
    intranetSpeed = resultColumn(results, row, "vpnVnicLabel", "intranetSpeed", "intranetLabel",
                                 QStringLiteral("VPN隧道"), vpnVnicLabel, intranetLabel);
    row->addStretch();

    auto* buttons = new QWidget(testBackWidget);
    buttons->setObjectName(QStringLiteral("horizontalLayoutWidget_3"));
    buttons->setGeometry(0, 320, 291, 37);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addStretch();
    startTestButton = new QPushButton(QStringLiteral("开始测速"), buttons);
    startTestButton->setObjectName(QStringLiteral("startTestButton"));
    startTestButton->setFixedSize(85, 35);
    buttonRow->addWidget(startTestButton);
    historyTestButton = new QPushButton(QStringLiteral("历史测速"), buttons);
    historyTestButton->setObjectName(QStringLiteral("historyTestButton"));
    historyTestButton->setFixedSize(85, 35);
    buttonRow->addWidget(historyTestButton);
    buttonRow->addStretch();

    valueLabel = new QLabel(testBackWidget);
    valueLabel->setObjectName(QStringLiteral("valueLabel"));
    valueLabel->setGeometry(0, 390, 22, 10);
    testBar = new QProgressBar(testWidget);
    testBar->setObjectName(QStringLiteral("testBar"));
    testBar->setGeometry(10, 440, 290, 5);
    testBar->setTextVisible(false);
    testBar->setInvertedAppearance(false);
    // Connects slots by object name: the start button works only as long as its name,
    // startTestButton, matches on_startTestButton_clicked. It has to run after the buttons are
    // created.
    QMetaObject::connectSlotsByName(window);
}

SpeedTestWindow::SpeedTestWindow(QWidget* parent)
    : QWidget(parent), m_ui(new Ui_SpeedTestWindow), m_testTimer(new QTimer(this))
{
    m_ui->setupUi(this);
    m_rateRound = new RateRound(DIRECTION_LARGE, 200, 200, m_ui->testWidget);
    // The card spans x 10 to 300, so its middle is at 155; a gauge 200 wide placed at 55 is
    // centred on it.
    m_rateRound->move(55, 140);
    m_rateRound->setGradientColorRange(QColor(51, 150, 247), QColor(50, 59, 235));
    m_rateRound->show();
    m_ui->gateDirecLabel->setScaledContents(true);
    m_ui->gateDirecLabel->setPixmap(QPixmap(QStringLiteral(":/res/download_blue.png")));
    m_ui->vpnVnicLabel->setScaledContents(true);
    m_ui->vpnVnicLabel->setPixmap(QPixmap(QStringLiteral(":/res/download_orange.png")));
    m_testTimer->setInterval(TICK_MS);
    connect(m_testTimer, &QTimer::timeout, this, &SpeedTestWindow::onSpeedTestTimeout);
    // The bar follows the phase as it runs.
    connect(this, &SpeedTestWindow::updateTestBarValue, m_ui->testBar, &QProgressBar::setValue);
    m_ui->startTestButton->setFont(QFont(QStringLiteral("微软雅黑"), 10));
    m_ui->startTestButton->setStyleSheet(QStringLiteral(
        "QPushButton{background-color:qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 #323BEB,stop:1 "
        "#3396F7);color: white;border: none;border-radius: 4px;}"
        "QPushButton:disabled{background-color: rgb(164, 171, 180);}"));
    QFont small(QStringLiteral("微软雅黑"), 7);
    small.setWeight(57);
    m_ui->valueLabel->setFont(small);
    m_ui->valueLabel->setStyleSheet(QStringLiteral("color:#5b6d7f;"));
    m_ui->valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_ui->valueLabel->hide();
    m_ui->historyTestButton->hide();
    auto* shadow = new QGraphicsDropShadowEffect(m_ui->testBackWidget);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(213, 221, 248));
    shadow->setBlurRadius(10);
    m_ui->testBackWidget->setGraphicsEffect(shadow);
    m_ui->testBackWidget->setStyleSheet(QStringLiteral("background-color:white;border:none;border-radius:2px;"));
    // The card and the gauge are siblings in testWidget, so the card has to be lowest or its white
    // background could cover the gauge.
    m_ui->testBackWidget->lower();
}

SpeedTestWindow::~SpeedTestWindow()
{
    // Null when no test is running, which delete accepts. Deleting m_ui frees only the struct of
    // pointers; the widgets belong to their Qt parents.
    delete m_downLoadThread;
    delete m_ui;
}

void SpeedTestWindow::setSpeedTestUrl(int gatewayType, QString& directUrl, QString& tunnelUrl)
{
    // For any other gateway type the addresses set earlier stay as they are.
    if (gatewayType != 1) {
        return;
    }
    m_directUrl = directUrl;
    m_tunnelUrl = tunnelUrl;
}

QString SpeedTestWindow::rateText(quint64 bytes, int ticks)
{
    // Without a tick there is no elapsed time to divide by.
    if (ticks <= 0) {
        return QStringLiteral("0 KB/s");
    }
    const double seconds = ticks * TICK_MS / 1000.0;
    // Cut to one decimal. For 15,728,640 bytes over 100 ticks this is 15360 KB in 10 s, or 1536
    // KB/s, which the last line turns into "1.5 MB/s". The 'g' format drops a trailing zero, so
    // 5120 KB/s reads "5 MB/s".
    const double rate = std::trunc(static_cast<double>(bytes) / 1024 / seconds * 10) / 10;
    if (rate < 0.1) {
        return QStringLiteral("0 KB/s");
    }
    if (rate < 1024) {
        return QStringLiteral("%1 KB/s").arg(rate, 0, 'g', 6);
    }
    return QStringLiteral("%1 MB/s").arg(std::trunc(rate / 1024 * 10) / 10, 0, 'g', 6);
}

void SpeedTestWindow::on_startTestButton_clicked()
{
    m_ui->externalSpeed->setText(QStringLiteral("0 KB/s"));
    m_ui->intranetSpeed->setText(QStringLiteral("0 KB/s"));
    speedTestInit();
    m_ui->startTestButton->setText(QStringLiteral("重新测速"));
    // Stays disabled until the second phase ends or an error occurs, so a second click can't
    // restart a running test.
    m_ui->startTestButton->setEnabled(false);
    m_isDirectTest = true;
    on_startDownLoad(m_directUrl);
    m_testTimer->start();
}

// Clears what belongs to one phase, and so runs before each of them. It leaves m_isDirectTest and
// the download object alone, which the tick handler relies on when it calls this between the
// phases.
void SpeedTestWindow::speedTestInit()
{
    TWLOG(QG_LOG_DEBUG, QStringLiteral("====== SpeedTestWindow::speedTestInit ======"));
    m_testTimer->stop();
    m_rateRound->setCurRate(0);
    m_downloadBytes = 0;
    m_phaseBytes = 0;
    m_lastTick = 0;
    m_tickCount = 0;
    m_finishCount = 0;
    m_ui->valueLabel->clear();
}

void SpeedTestWindow::stopDownLoad()
{
    if (m_downLoadThread != nullptr) {
        // Disconnected first, so that signals from the old download can't be counted in the next
        // phase. deleteLater is needed because onDownLoadError gets here from a signal of this
        // very object, which must outlive the emission.
        m_downLoadThread->disconnect(this);
        m_downLoadThread->deleteLater();
        m_downLoadThread = nullptr;
    }
}

void SpeedTestWindow::on_startDownLoad(const QString& url)
{
    TWLOG(QG_LOG_DEBUG, QStringLiteral("====== SpeedTestWindow::on_startDownLoad ======"));
    // Drops the previous phase's download, which may still be transferring when its time is up.
    stopDownLoad();
    m_downLoadThread = new DownLoadThread(url, QString(), this);
    // Only the bytes count: the body is dropped as it arrives.
    m_downLoadThread->setDiscardBody(true);
    // Connected before run(), so that no signal sent while it starts is lost.
    connect(m_downLoadThread, &DownLoadThread::downloadProgress, this, &SpeedTestWindow::onDownLoadProgress);
    connect(m_downLoadThread, &DownLoadThread::downLoadFinished, this, &SpeedTestWindow::onDownLoadFinish);
    connect(m_downLoadThread, &DownLoadThread::downLoadError, this, &SpeedTestWindow::onDownLoadError);
    m_downLoadThread->run();
}

void SpeedTestWindow::onDownLoadProgress(qulonglong received, qulonglong total)
{
    // A phase has 100 ticks, so the tick count is also the percentage and fits the progress bar's
    // default range of 0 to 100.
    emit updateTestBarValue(m_tickCount);
    // Finished transfers count with the size of the current one, as a phase repeats a single
    // address. With two finished, a total of 10 MB and 3 MB received, the phase stands at 23 MB.
    const quint64 bytes = received + static_cast<quint64>(m_finishCount) * total;
    m_phaseBytes = bytes;
    // The gauge moves after nine ticks (0.9 s) at the earliest, which evens out bursts. If
    // 5,242,880 bytes arrived in the last ten ticks, that is 5120 KB in 1 s, and the gauge gets
    // 5120 KB/s.
    if (m_tickCount - m_lastTick > 8) {
        const float seconds = static_cast<float>(m_tickCount - m_lastTick) * TICK_MS / 1000;
        const float rate = std::trunc(static_cast<float>(bytes - m_downloadBytes) / 1024 * 10 / seconds) / 10;
        m_rateRound->setCurRate(rate);
        m_downloadBytes = bytes;
        m_lastTick = m_tickCount;
    }
    // Puts the label's right edge at the end of the bar's filled part: at tick 50 of a bar 290
    // wide, x is 145. The bar and the label's parent both start at 10, so x holds for both. While
    // x is less than the label's width, the text is left empty.
    const int x = m_tickCount * m_ui->testBar->width() / 100;
    if (x >= m_ui->valueLabel->width()) {
        m_ui->valueLabel->setText(QStringLiteral("%1%").arg(m_tickCount));
        m_ui->valueLabel->move(x - m_ui->valueLabel->width(), m_ui->valueLabel->y());
    } else {
        m_ui->valueLabel->clear();
    }
}

void SpeedTestWindow::onDownLoadFinish()
{
    TWLOG(QG_LOG_DEBUG, QStringLiteral("====== SpeedTestWindow::onDownLoadFinish ======"));
    // Counted before the next fetch, whose received bytes start again from zero.
    ++m_finishCount;
    if (m_testTimer->isActive() && m_downLoadThread != nullptr) {
        // The phase's address again on the same download object: no new
        // thread, reachability probe or (where the server keeps it)
        // connection between two transfers.
        m_downLoadThread->fetchAgain();
    }
}

void SpeedTestWindow::onSpeedTestTimeout()
{
    ++m_tickCount;
    if (m_tickCount < PHASE_TICKS) {
        return;
    }
    m_testTimer->stop();
    QLabel* result = m_isDirectTest ? m_ui->externalSpeed : m_ui->intranetSpeed;
    // Has to come before speedTestInit, which zeroes the bytes and ticks used here.
    result->setText(rateText(m_phaseBytes, m_tickCount));
    emit updateTestBarValue(PHASE_TICKS);
    m_ui->valueLabel->setText(QStringLiteral("100%"));
    speedTestInit();
    if (m_isDirectTest) {
        // Marks the second phase, so that the next time the ticks run out the result goes to the
        // tunnel's label and the test ends.
        m_isDirectTest = false;
        on_startDownLoad(m_tunnelUrl);
        m_testTimer->start();
        return;
    }
    // The test is over: the transfer still running ends with it.
    stopDownLoad();
    m_ui->startTestButton->setEnabled(true);
}

void SpeedTestWindow::onDownLoadError()
{
    TWLOG(QG_LOG_DEBUG, QStringLiteral("====== SpeedTestWindow::onDownLoadError ======"));
    // The timer and the download are stopped before the message box opens, because its event loop
    // would go on delivering their signals. A direct result already shown stays.
    m_testTimer->stop();
    stopDownLoad();
    emit updateTestBarValue(0);
    m_ui->valueLabel->clear();
    m_ui->startTestButton->setEnabled(true);
    COwnedModal<MessageBoxDialog> box(new MessageBoxDialog(0, 270, 160, this));
    // m_isDirectTest still names the phase that failed.
    box->setMessage(m_isDirectTest ? QStringLiteral("网关不支持网络测速功能") : QStringLiteral("网关不支持隧道测速功能"));
    box.exec();
}
