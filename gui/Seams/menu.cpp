/*
 * Builds the tray menu and turns its logout and exit entries into service commands. A logout is
 * sent through a channel with this object as handler; the matching reply comes back to
 * onRecvResponse, which emits the event -1 to whoever is connected.
 */
#include "menu.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>

#include "quillgatelog.h"
#include "useroper.h"

// The QMenu gets no parent because it is a widget and the given parent is not passed on, so the
// destructor has to delete it.
Menu::Menu(QWidget* parent) : QObject(parent), m_menu(new QMenu)
{
    m_menu->addAction(QStringLiteral("打开设置"));
    m_menu->addAction(QStringLiteral("辅助工具"));
    m_menu->addAction(QStringLiteral("修改口令"));
    m_logoutAct = m_menu->addAction(QStringLiteral("退出登录"));
    m_menu->addSeparator();
    m_menu->addAction(QStringLiteral("检查更新"));
    m_menu->addAction(QStringLiteral("关于软件"));
    m_menu->addSeparator();
    m_exitAct = m_menu->addAction(QStringLiteral("退出"));
    m_logoutAct->setEnabled(false);
    connect(m_logoutAct, &QAction::triggered, this, &Menu::logoutActFunc);
    connect(m_exitAct, &QAction::triggered, this, &Menu::exitActFunc);
}

Menu::~Menu()
{
    delete m_menu;
}

void Menu::logoutActFunc()
{
    UserOper::instance()->setUserLogout();
    QJsonObject body{{QStringLiteral("Action"), QStringLiteral("TAC_UI_LOGOUT")}};
    (new TcpChannel(this))->onSend(this, JSON_ACTION_CMD, QString::fromUtf8(QJsonDocument(body).toJson()), 0);
}

void Menu::onRecvResponse(TcpChannel* channel, TcpResp& resp)
{
    // Deletion is deferred because the channel is handed in by the call that is still running.
    channel->deleteLater();
    const QJsonObject reply = QJsonDocument::fromJson(resp.buf.toUtf8()).object();
    if (resp.cmd == JSON_ACTION_CMD &&
        reply.value(QStringLiteral("Action")).toString().compare(QStringLiteral("TAC_UI_LOGOUT"),
                                                                  Qt::CaseInsensitive) == 0) {
        Event event;
        event.event = -1;
        emit serviceStateChange(QString(), event);
    }
}

void Menu::exitActFunc()
{
    // The service is told before the event loop is asked to end.
    QGLOG(QG_LOG_INFO, "menu", QStringLiteral("exit requested from the tray menu"));
    (new TcpChannel)->sendSync(nullptr, EXIT_CMD, QString());
    QCoreApplication::exit(0);
}
