/*
 * Records the login window's calls as text, counts living panels in s_alive, and connects its
 * event to the one LoginPage.
 */
#include "panelpage.h"

#include "loginpage.h"

int PanelPage::s_alive = 0;

PanelPage::PanelPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PanelPage"));
    ++s_alive;
    connect(this, &PanelPage::serviceStateChange, LoginPage::instance(), &LoginPage::onServiceStateChange);
}

PanelPage::~PanelPage()
{
    --s_alive;
}

void PanelPage::init() {}

void PanelPage::dealServerLoginSuccess(QString& userName, QString& svrId, int serverType)
{
    m_logins << QStringLiteral("%1|%2|%3").arg(userName, svrId).arg(serverType);
}

void PanelPage::rmDesktopListByServer(QString& svrId)
{
    m_removed << svrId;
}

void PanelPage::raiseServiceGone()
{
    Event event;
    event.event = -1;
    emit serviceStateChange(QString(), event);
    // Reached after directly connected slots have run, so a slot must not delete the panel at
    // once.
    ++m_afterEvent;
}
