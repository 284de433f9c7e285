/*
 * Turns the service's notice of a set-aside configuration into a label that shows a shortened text
 * and carries the fuller one as its tooltip. Each reply goes through takeReply, which alone
 * decides whether the label is visible.
 */
#include "setasidenotice.h"

#include "quillgatelog.h"

namespace {

// A cut text is one character longer than the limit, for the ellipsis: with a limit of 24, 30
// characters become 24 plus "…".
QString Cut(const QString& text, int chars)
{
    return text.size() <= chars ? text : text.left(chars) + QStringLiteral("…");
}

// A path has no spaces to wrap at: a zero-width space after each separator
// lets the label break it there.
QString Breakable(QString text)
{
    // "/a.b" becomes "/", break, "a.", break, "b". The breaks are invisible but part of the
    // string, so only the label's text gets them, not the tooltip or the log.
    for (const QString& sep : {QStringLiteral("/"), QStringLiteral("."), QStringLiteral("-")}) {
        text.replace(sep, sep + QChar(0x200B));
    }
    return text;
}

}  // namespace

SetAsideNotice::SetAsideNotice(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("setAsideNotice"));
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setStyleSheet(
        QStringLiteral("border:none;font-family:\"FZLanTingHei-R-GBK\";font-size:11px;color:rgb(227,69,36);"));
    hide();
}

QString SetAsideNotice::noticeText(const QString& path, const QString& reason)
{
    return QStringLiteral("配置文件无法使用，服务已将其移至 %1\n原因：%2")
        .arg(Cut(path, MAX_PATH_CHARS), Cut(reason, MAX_REASON_CHARS));
}

void SetAsideNotice::takeReply(const QJsonObject& reply)
{
    const QJsonObject notice = reply.value(QStringLiteral("configSetAside")).toObject();
    const QString path = notice.value(QStringLiteral("path")).toString();
    if (path.isEmpty()) {
        hide();
        return;
    }
    const QString text = noticeText(path, notice.value(QStringLiteral("reason")).toString());
    // Repeated replies with the same notice are logged once; the tooltip holds the last text to
    // compare with. A notice that returns after the label was hidden is logged again.
    if (isHidden() || toolTip() != text) {
        QGLOG(QG_LOG_ERROR, "loginpage",
              QStringLiteral("configuration set aside: %1")
                  .arg(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    }
    // Three short lines fit under the login button; the whole text is the
    // tooltip.
    setToolTip(text);
    setText(Breakable(QStringLiteral("配置文件已被移至 %1\n原因：%2")
                          .arg(Cut(path, MAX_PATH_CHARS),
                               Cut(notice.value(QStringLiteral("reason")).toString(), SHOWN_REASON_CHARS))));
    show();
}
