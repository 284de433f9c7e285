/*
 * Runs the panel window: header buttons switch a stack of five pages, and at a screen edge the
 * panel slides out until only a strip shows. The edge is worked out by getEdgeDirect when the
 * panel is shown or a mouse button released, and kept in m_edgeDirect; edgeShow and edgeHide act
 * on that value as the pointer enters and leaves. Drags are followed in eventFilter and end in
 * mouseReleaseEvent, which saves the position. The free functions at the end let other code create
 * the panel and report logins through a plain QWidget pointer.
 */
#include "panelpage.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QToolButton>
#include <QtPlatformHeaders/QXcbWindowFunctions>

#include "gatewaywindow.h"
#include "homewindow.h"
#include "jsonhandler.h"
#include "menu.h"
#include "panelplace.h"
#include "panelresources.h"
#include "portalwindow.h"
#include "quillgatelog.h"
#include "screenmgr.h"
#include "servicecommands.h"
#include "speedtestwindow.h"
#include "uiroutes.h"
#include "workmodewindow.h"

#define PPLOG(level, text) QGLOG(level, "panelpage", text)

namespace {

// The picture shown until the first valid work mode arrives and dealWorkInfo replaces it.
const char kModeStyle[] = "border-image: url(:/res/normal.png),0,0,0,rounded; border:none;";

// These are positions in panelStack, so they must match the order in which the constructor adds
// the pages.
enum PanelPageIndex { PAGE_HOME = 0, PAGE_PORTAL = 1, PAGE_SPEED_TEST = 2, PAGE_WORK_MODE = 3, PAGE_GATEWAY = 4 };

// A button that is not enabled stands for the page now shown: it gets the second icon, looks
// checked and cannot be clicked again.
void setPageButton(QToolButton* button, bool enabled, const char* icon, const char* iconOff, QSize size)
{
    button->setIcon(QIcon(QLatin1String(enabled ? icon : iconOff)));
    button->setIconSize(size);
    button->setEnabled(enabled);
    button->setChecked(!enabled);
}

}  // namespace

PanelPage::PanelPage(QWidget* parent) : QWidget(parent), m_ui(new Ui_PanelPage), m_menu(trayMenu())
{
    initPanelResources();
    m_ui->setupUi(this);
    setWindowTitle(QStringLiteral("QuillGate"));
    m_ui->tittleLabel->setStyleSheet(QStringLiteral("color:white;"));
    QFont titleFont(QStringLiteral("Proxima Nova Soft"), 12);
    titleFont.setWeight(63);
    m_ui->tittleLabel->setFont(titleFont);
    setLabelImg(QStringLiteral(":/res/conf.png"), m_ui->logoLabel);

    // The pages are children of the page stack.
    m_homeWindow = new HomeWindow(m_ui->panelStack);
    m_portalWindow = new PortalWindow(m_ui->panelStack);
    m_speedTestWindow = new SpeedTestWindow(m_ui->panelStack);
    m_workModeWindow = new WorkModeWindow(m_ui->panelStack);
    m_gatewayWindow = new GatewayWindow(m_ui->panelStack);
    // The order of this list fixes each page's index and has to agree with PanelPageIndex.
    for (QWidget* page : {static_cast<QWidget*>(m_homeWindow), static_cast<QWidget*>(m_portalWindow),
                          static_cast<QWidget*>(m_speedTestWindow), static_cast<QWidget*>(m_workModeWindow),
                          static_cast<QWidget*>(m_gatewayWindow)}) {
        m_ui->panelStack->addWidget(page);
    }
    connect(m_homeWindow, &HomeWindow::gatewayInfoButtonClicked, this, &PanelPage::on_gatewayInfoButtonClicked);
    connect(m_homeWindow, &HomeWindow::appChangeUpdate, m_portalWindow, &PortalWindow::on_appChangeUpdate);

    m_modeButton = new QPushButton(this);
    m_modeButton->setGeometry(285, 75, 20, 30);
    m_modeButton->setStyleSheet(QLatin1String(kModeStyle));
    connect(m_ui->menuButton, &QToolButton::clicked, this, &PanelPage::onShowMenu);
    connect(m_modeButton, &QPushButton::clicked, this, &PanelPage::on_modeButtonClicked);

    // The panel spends time hidden, so closing some other last window must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // On X11 a window manager keeps a part of an ordinary window on the
    // screen when the window moves itself (openbox a tenth of it), which
    // would leave more than the docking strip showing. A splash window is
    // left where it asks to be and, unlike a dock, stays in the normal
    // stacking layer, below the dialogs it opens.
    winId();
    // windowHandle() is null until the winId() call above has created the native window, so that
    // call has to stay first.
    QXcbWindowFunctions::setWmWindowType(windowHandle(), QXcbWindowFunctions::Splash);
    installEventFilter(this);
    // The button needs its own filter, because events sent to a child do not pass through a filter
    // installed on its parent.
    m_ui->menuButton->installEventFilter(this);
    m_ui->minWindowsButton->hide();
    // Without this the hidden minimise button would leave a gap in the header.
    m_ui->minSpacer->changeSize(0, 0);
}

PanelPage::~PanelPage()
{
    // The pages and the mode button are deleted by Qt as children. m_menu comes from trayMenu()
    // and is not deleted here.
    delete m_ui;
}

void PanelPage::setLabelImg(const QString& path, QLabel* label)
{
    label->setScaledContents(true);
    label->setPixmap(QPixmap(path));
}

// Sets the saved place and the home page without showing the window; the docking edge is first
// worked out in show().
void PanelPage::init()
{
    setToolButtonsEnable(false, true, true);
    placeAtSavedPanelPosition(this);
    m_ui->panelStack->setCurrentIndex(PAGE_HOME);
}

void PanelPage::show()
{
    // Hidden at an edge or moved off by the window manager, it comes back whole.
    move(ScreenMgr::keptInside(frameGeometry(), ScreenMgr::availableAreaFor(this, frameGeometry())));
    // Read after the move, so that the edge belongs to the place where the panel now lies whole;
    // edgeShow then goes by it.
    getEdgeDirect();
    edgeShow();
    showNormal();
    activateWindow();
    // Covers a panel the pointer has not entered: no leave event would tuck it away, so
    // eventFilter does it when the window loses activation.
    m_justShown = true;
}

// The first match wins, so in a corner top goes before right and right before left. A panel 320
// wide at x 1600 touches a right edge at 1920, as 1600 + 320 = 1920.
int PanelPage::getEdgeDirect()
{
    ScreenMgr* screens = ScreenMgr::instance();
    const int top = screens->getCurScreenTopPos(this);
    if (y() <= top) {
        m_edgeDirect = EDGE_TOP;
    } else if (x() + width() >= screens->m_rightPos) {
        m_edgeDirect = EDGE_RIGHT;
    } else if (x() <= screens->m_leftPos) {
        m_edgeDirect = EDGE_LEFT;
    } else {
        m_edgeDirect = EDGE_NONE;
    }
    return m_edgeDirect;
}

void PanelPage::slideTo(const QPoint& to)
{
    // Each slide owns its animation only until it ends.
    auto* slide = new QPropertyAnimation(this, "geometry", this);
    slide->setDuration(SLIDE_MS);
    slide->setStartValue(geometry());
    slide->setEndValue(QRect(to, size()));
    // Qt stops a running animation of the same property when a new one starts on that object, so a
    // quick enter and leave replaces the slide, and the stopped one is deleted.
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void PanelPage::edgeShow()
{
    // Shown, a docked panel lies whole inside the available area.
    ScreenMgr* screens = ScreenMgr::instance();
    const QRect area = ScreenMgr::availableAreaFor(this, geometry());
    switch (m_edgeDirect) {
    case EDGE_TOP:
        slideTo(QPoint(x(), std::max(area.top(), screens->getCurScreenTopPos(this))));
        break;
    case EDGE_RIGHT:
        // QRect::right() is the last pixel inside, hence the + 1: an area of 1920 from 0 has
        // right() 1919, so a panel 320 wide ends at x 1600.
        slideTo(QPoint(std::min(area.right() + 1, screens->m_rightPos) - width(), y()));
        break;
    case EDGE_LEFT:
        slideTo(QPoint(std::max(area.left(), screens->m_leftPos), y()));
        break;
    default:
        break;
    }
}

// Moves the panel past its edge until EDGE_STRIP pixels remain, which the pointer can enter to
// bring it back. With height 600, top 0 and a strip of 5, y becomes -595. A panel at no edge stays
// put.
void PanelPage::edgeHide()
{
    ScreenMgr* screens = ScreenMgr::instance();
    switch (m_edgeDirect) {
    case EDGE_TOP:
        slideTo(QPoint(x(), screens->getCurScreenTopPos(this) - height() + EDGE_STRIP));
        break;
    case EDGE_RIGHT:
        slideTo(QPoint(screens->m_rightPos - EDGE_STRIP, y()));
        break;
    case EDGE_LEFT:
        slideTo(QPoint(screens->m_leftPos - width() + EDGE_STRIP, y()));
        break;
    default:
        break;
    }
}

void PanelPage::enterEvent(QEvent* event)
{
    // From now on leaving the panel hides it, so losing activation no longer has to.
    m_justShown = false;
    edgeShow();
    QWidget::enterEvent(event);
}

void PanelPage::leaveEvent(QEvent* event)
{
    edgeHide();
    QWidget::leaveEvent(event);
}

void PanelPage::mouseReleaseEvent(QMouseEvent* event)
{
    // The position is saved once, where the drag ends.
    if (m_dragging) {
        m_dragging = false;
        savePosition();
    }
    // Worked out again on each release, since a drag may have docked or freed the panel. It does
    // not slide here but when the pointer next leaves.
    getEdgeDirect();
    QWidget::mouseReleaseEvent(event);
}

// Called at the end of a drag and not by the slides, which change x and y too, so sliding away
// does not overwrite the place the user chose.
void PanelPage::savePosition()
{
    JsonHandler json;
    const QString state = panelStateFile();
    json.saveValueToJson(state, QStringLiteral("PanelX"), x());
    json.saveValueToJson(state, QStringLiteral("PanelY"), y());
}

bool PanelPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_ui->menuButton) {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // Screen position less position in the window gives the window's origin: a click at
            // (1700, 40) on the screen and (100, 30) in the window gives (1600, 10). The release
            // comes before clicked(), so onShowMenu finds a fresh value.
            m_menuClickOrigin = mouse->screenPos().toPoint() - mouse->windowPos().toPoint();
            m_menuClicked = true;
        }
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::WindowDeactivate && watched == this) {
        // Acts once per show(), and only if the pointer has not entered since.
        if (m_justShown) {
            m_justShown = false;
            edgeHide();
        }
        return QWidget::eventFilter(watched, event);
    }
    // A swallowed event stops here. A move only sets the flag that makes mouseReleaseEvent save
    // the position, so the state file is not written at each step.
    switch (m_drag.filter(watched, event)) {
    case WindowDrag::SWALLOW:
        return true;
    case WindowDrag::MOVED:
        m_dragging = true;
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void PanelPage::setToolButtonsEnable(bool homeEnabled, bool appEnabled, bool testEnabled)
{
    setPageButton(m_ui->homeButton, homeEnabled, ":/res/home.png", ":/res/home_white.png", QSize(20, 15));
    setPageButton(m_ui->appButton, appEnabled, ":/res/app.png", ":/res/app_white.png", QSize(15, 15));
    setPageButton(m_ui->testButton, testEnabled, ":/res/test.png", ":/res/test_white.png", QSize(22, 22));
}

void PanelPage::showPage(int index)
{
    // The page's own tab is highlighted; the mode and gateway pages have none.
    setToolButtonsEnable(index != PAGE_HOME, index != PAGE_PORTAL, index != PAGE_SPEED_TEST);
    m_ui->panelStack->setCurrentIndex(index);
}

void PanelPage::on_homeButton_clicked()
{
    showPage(PAGE_HOME);
}

void PanelPage::on_appButton_clicked() { showPage(PAGE_PORTAL); }

void PanelPage::on_testButton_clicked() { showPage(PAGE_SPEED_TEST); }

void PanelPage::on_modeButtonClicked()
{
    // On the mode page the same button leads to m_returnPage, so it both opens and leaves that
    // page.
    showPage(m_ui->panelStack->currentIndex() == PAGE_WORK_MODE ? m_returnPage : PAGE_WORK_MODE);
}

void PanelPage::on_gatewayInfoButtonClicked()
{
    showPage(PAGE_GATEWAY);
    // Sent without a gateway id, unlike the request after a login. The answer goes through
    // dealWorkInfo, which refreshes the gateway page just opened.
    sendCommand(ServiceCmd::WORK_INFO, QJsonObject());
}

void PanelPage::on_closeWindowsButton_clicked()
{
    // Only hidden: the panel lives on and still handles logins and replies.
    hide();
}

void PanelPage::on_minWindowsButton_clicked()
{
    hide();
}

void PanelPage::onShowMenu()
{
    QMenu* menu = m_menu->menu();
    // Placed from the click's screen position, which comes from the X
    // server, rather than from this window's position as Qt last heard of it.
    const QPoint origin = m_menuClicked ? m_menuClickOrigin : mapToGlobal(QPoint(0, 0));
    // The stored origin serves one opening. A menu opened without a mouse click, as from the
    // keyboard, falls back to Qt's own idea of the position.
    m_menuClicked = false;
    // Beside the panel, level with the button: over the panel it hid the
    // panel's own buttons.
    const QRect panel(origin, frameGeometry().size());
    // A rectangle of the panel's size whose top is moved down to the button's: with the origin at
    // y 10 and the button 20 lower, it starts at y 30.
    const QRect level(panel.left(), origin.y() + m_ui->menuButton->mapTo(this, QPoint(0, 0)).y(), panel.width(),
                      panel.height());
    const QPoint at = ScreenMgr::besideOf(level, menu->sizeHint(), ScreenMgr::availableAreaFor(this, panel));
    m_menu->m_anchor = this;
    // A menu entry may end the login and with it this panel while the menu
    // runs; afterwards nothing of a deleted panel is touched.
    QPointer<Menu> owner = m_menu;
    menu->exec(at);
    // The local owner is tested, not m_menu, because reading a member would already touch the
    // panel.
    if (!owner.isNull()) {
        owner->m_anchor = nullptr;
    }
}

// The background is translucent, so both bands must be painted here: the dark header down to y 80
// and the light page area below it.
void PanelPage::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    painter.fillRect(QRect(0, 0, width(), 80), QColor(46, 62, 89));
    painter.fillRect(QRect(0, 80, width(), height() - 80), QColor(244, 245, 251));
}

// The panel is returned hidden and without a parent, so the caller has to keep and delete it.
QWidget* newPanelWindow()
{
    auto* panel = new PanelPage(nullptr);
    panel->init();
    return panel;
}

// The cast is unchecked, so panel must come from newPanelWindow. The strings are copied because
// the method takes them by non-const reference.
void panelGatewayLoggedIn(QWidget* panel, const QString& user, const QString& svrId, int type)
{
    QString name = user;
    QString id = svrId;
    static_cast<PanelPage*>(panel)->dealServerLoginSuccess(name, id, type);
}

// The same rule holds for the panel pointer here; the copy again serves a non-const reference.
void panelGatewayLoggedOut(QWidget* panel, const QString& svrId)
{
    QString id = svrId;
    static_cast<PanelPage*>(panel)->rmDesktopListByServer(id);
}
