/*
 * Reads the panel's saved corner from the state file and moves a window there, or to the default
 * corner when none is stored.
 */
#include "panelplace.h"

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
    // 0,0 counts as nothing saved; one non-zero coordinate is enough.
    if (panelX != 0 || panelY != 0) {
        const QRect saved(QPoint(panelX, panelY), w->size());
        w->move(ScreenMgr::keptInside(saved, ScreenMgr::availableAreaFor(w, saved)));
        return;
    }
    // right() is the last pixel inside, hence the +1: 1919 + 1 - 320 - 6 puts x at 1594.
    const QRect area = QApplication::primaryScreen()->availableGeometry();
    w->move(area.right() + 1 - w->width() - 6, area.bottom() + 1 - w->height() - 6);
}
