#include "fontsubstitution.h"

#include <QFile>
#include <QFont>

namespace {

// Latin families go to DejaVu (fonts-dejavu-core), Chinese ones to WenQuanYi
// Micro Hei (fonts-wqy-microhei).
struct Substitution {
    const char* family;
    const char* face;
};

const Substitution kSubstitutions[] = {
    {"Proxima Nova Soft", "DejaVu Sans"},
    {"Agency FB", "DejaVu Sans Condensed"},
    {"FZLanTingHei-R-GBK", "WenQuanYi Micro Hei"},
    {"PingFangSC-Regular", "WenQuanYi Micro Hei"},
    {"微软雅黑", "WenQuanYi Micro Hei"},
    {"microsoft yahei", "WenQuanYi Micro Hei"},
};

}  // namespace

// The resources live in a static library: nothing would pull them in.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

void installFontSubstitutions()
{
    initResources();
    for (const Substitution& s : kSubstitutions) {
        QFont::insertSubstitution(QString::fromUtf8(s.family), QString::fromUtf8(s.face));
    }
}

QString loadStyleSheet()
{
    initResources();
    QFile file(QStringLiteral(":/res/style.qss"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}
