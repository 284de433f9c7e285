#include "emptyhint.h"

#include <QLabel>
#include <QObject>

void setScaledPicture(const QString& path, QLabel* label)
{
    label->setPixmap(QPixmap(path));
    label->setScaledContents(true);
}

void showEmptyHint(QWidget* on, const QRect& picture, const QRect& text)
{
    auto* image = new QLabel(on);
    image->setObjectName(QStringLiteral("emptyImageLabel"));
    image->setGeometry(picture);
    setScaledPicture(QStringLiteral(":/res/empty.png"), image);
    image->show();
    auto* words = new QLabel(on);
    words->setObjectName(QStringLiteral("emptyTextLabel"));
    words->setGeometry(text);
    // A line break of its own: in rich text a newline is a blank, and the
    // wrap would fall anywhere in the second sentence.
    words->setText(QObject::tr("<html><head/><body><p style='line-height:24px;'>%1<br/>%2</p></body></html>")
                       .arg(QStringLiteral("这个管理员有点懒哟！"), QStringLiteral("还未配置应用快捷方式")));
    words->setWordWrap(true);
    words->setAlignment(Qt::AlignCenter);
    words->setFont(QFont(QStringLiteral("FZLanTingHei-R-GBK"), 10));
    words->setStyleSheet(QStringLiteral("color: #2e3e59;"));
    words->show();
}
