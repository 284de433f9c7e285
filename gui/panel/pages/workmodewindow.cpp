/*
 * Shows the current work mode as a large picture with the two other modes below it. The
 * constructor builds the page with placeholder texts, which stay until setWorkMode is called. That
 * method assigns the three pictures to the labels, sizes the labels, and has setLabelImg draw each
 * mode's name into its picture. Pictures are identified by the address of their path constant,
 * which ties the constants, ModeName and the height rule together.
 */
#include "workmodewindow.h"

#include <QHBoxLayout>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "emptyhint.h"
#include "panelresources.h"
#include "quillgatelog.h"

#define MWLOG(level, text) QGLOG(level, "workmodewindow", text)

namespace {

const char kNormalModePicture[] = ":/res/normalmode.png";
const char kEnhancedModePicture[] = ":/res/enhancemode.png";
const char kIsolatedModePicture[] = ":/res/sealmode.png";

// The name each picture carries: its colour alone says nothing.
QString ModeName(const char* picture)
{
    // Compares addresses, not text: the argument has to be one of the three constants above. An
    // equal path held elsewhere would get the normal mode's name.
    if (picture == kEnhancedModePicture) {
        return QStringLiteral("增强模式");
    }
    if (picture == kIsolatedModePicture) {
        return QStringLiteral("封闭模式");
    }
    return QStringLiteral("普通模式");
}

// The stretches on both sides centre the label. The column's own spacing is 0, so the 10 pixels
// added here are the whole gap between rows.
QLabel* modePictureRow(QWidget* parent, QVBoxLayout* column, const char* name, const QString& text)
{
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setText(text);
    row->addStretch();
    row->addWidget(label);
    row->addStretch();
    column->addLayout(row);
    column->addSpacing(10);
    return label;
}

}  // namespace

void Ui_WorkModeWindow::setupUi(QWidget* window)
{
    window->setObjectName(QStringLiteral("WorkModeWindow"));
    window->resize(305, 473);
    window->setWindowTitle(QStringLiteral("Form"));
    auto* stack = new QStackedWidget(window);
    stack->setObjectName(QStringLiteral("panelStack"));
    stack->setGeometry(0, 0, 305, 473);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("modeWidget"));
    stack->addWidget(page);
    auto* holder = new QWidget(page);
    holder->setObjectName(QStringLiteral("verticalLayoutWidget_4"));
    holder->setGeometry(0, 20, 311, 407);
    auto* column = new QVBoxLayout(holder);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    const QString placeholder = QStringLiteral("TextLabel");
    curLabel = modePictureRow(holder, column, "curLabel", QStringLiteral("当前模式"));
    curModeLabel = modePictureRow(holder, column, "curModeLabel", placeholder);
    curModeLabel->setFixedHeight(70);
    otherLabel = modePictureRow(holder, column, "otherLabel", QStringLiteral("其他模式"));
    otherModeLabel1 = modePictureRow(holder, column, "otherModeLabel1", placeholder);
    otherModeLabel1->setFixedHeight(80);
    otherModeLabel2 = modePictureRow(holder, column, "otherModeLabel2", placeholder);
    otherModeLabel2->setFixedHeight(80);
    column->addStretch();
}

WorkModeWindow::WorkModeWindow(QWidget* parent) : QWidget(parent), m_ui(new Ui_WorkModeWindow)
{
    // Done in the constructor, so the resources are registered before setWorkMode can load a
    // picture.
    initPanelResources();
    m_ui->setupUi(this);
}

// Frees only the struct of pointers; the labels belong to their Qt parents.
WorkModeWindow::~WorkModeWindow() { delete m_ui; }

void WorkModeWindow::setLabelImg(const QString& path, QLabel* label, const QString& name)
{
    // Drawn at twice the shown size, so that the text stays sharp once scaled.
    QPixmap picture(path);
    // A picture that can't be loaded is not painted on, but the label still gets its tooltip and
    // accessible name.
    if (!picture.isNull()) {
        picture = picture.scaled(picture.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Lives only in this block: painting has to end before the label takes the picture.
        QPainter painter(&picture);
        QFont font = painter.font();
        // The size follows the doubled width: a picture 150 wide becomes 300 and gets a 50-pixel
        // font, which looks like 25 at the original size.
        font.setPixelSize(qMax(12, picture.width() / 6));
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(picture.rect(), Qt::AlignCenter, name);
    }
    label->setPixmap(picture);
    label->setScaledContents(true);
    label->setAccessibleName(name);
    label->setToolTip(name);
}

void WorkModeWindow::setWorkMode(int mode)
{
    MWLOG(QG_LOG_DEBUG, QStringLiteral("====== WorkModeWindow::setWorkMode ======"));
    // These defaults are the layout for mode 0. Mode 1 changes only the first two, as the isolated
    // picture is already in third place. An unknown mode is logged and shown as normal.
    const char* current = kNormalModePicture;
    const char* first = kEnhancedModePicture;
    const char* second = kIsolatedModePicture;
    if (mode == 1) {
        current = kEnhancedModePicture;
        first = kNormalModePicture;
    } else if (mode == 2) {
        current = kIsolatedModePicture;
        first = kNormalModePicture;
        second = kEnhancedModePicture;
    } else if (mode != 0) {
        MWLOG(QG_LOG_ERROR, QStringLiteral("recv work mode error, mode:%1").arg(mode));
    }
    // The normal picture is always 70 pixels high, the others 80.
    auto heightOf = [](const char* picture) { return picture == kNormalModePicture ? 70 : 80; };
    // The third label needs no height here: in no mode does it get the normal picture, so the 80
    // pixels from setupUi always fit.
    m_ui->curModeLabel->setFixedHeight(heightOf(current));
    m_ui->otherModeLabel1->setFixedHeight(heightOf(first));
    setLabelImg(QLatin1String(current), m_ui->curModeLabel, ModeName(current));
    setLabelImg(QLatin1String(first), m_ui->otherModeLabel1, ModeName(first));
    setLabelImg(QLatin1String(second), m_ui->otherModeLabel2, ModeName(second));
}
