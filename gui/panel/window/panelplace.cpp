#include "panelplace.h"

#include <algorithm>

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include "basefunc.h"
#include "jsonhandler.h"
#include "screenmgr.h"

QString panelStateFile()
{
    return QStringLiteral("%1/%2").arg(getAppDataLocation(), QStringLiteral("./QuillGateClient.json"));
}

void placeAtSavedPanelPosition(QWidget* w)
{
    const QString state = panelStateFile();
    JsonHandler json;
    const int panelX = json.readIntFromJson(state, QStringLiteral("PanelX"), QString());
    const int panelY = json.readIntFromJson(state, QStringLiteral("PanelY"), QString());
    if (panelX != 0 || panelY != 0) {
        ScreenMgr* screens = ScreenMgr::instance();
        const int x = std::min(screens->m_rightPos - w->width(), std::max(panelX, screens->m_leftPos));
        const int y = std::min(std::max(panelY, screens->getCurScreenTopPos(w)),
                               screens->getCurScreenButtonPos(w) - w->height());
        w->move(x, y);
        return;
    }
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    w->move(area.width() - w->width() - 6, area.height() - w->height() - 6);
}
