/*
 * Builds and paints the about dialog: title row, Qt notice, logo with product names, version and
 * legal lines. setupUi creates the widgets and their texts; the constructor then styles them,
 * first all labels alike and then the exceptions. The background and the picture at the bottom are
 * not widgets but are painted by paintEvent, beneath the labels and buttons. Other code gets the
 * dialog through newAboutBox as a plain QWidget.
 */
#include "aboutdlg.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "uiroutes.h"

namespace {

// Takes a QBoxLayout so that it serves both the rows and the column of product names.
QLabel* aboutLabel(QDialog* dialog, QBoxLayout* row, const char* name, const QString& text)
{
    auto* label = new QLabel(text, dialog);
    label->setObjectName(QLatin1String(name));
    row->addWidget(label);
    return label;
}

// Adds only the leading stretch. The caller has to add the closing one after its widgets, or they
// end up at the right edge.
QHBoxLayout* centredRow(QVBoxLayout* column)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    column->addLayout(row);
    return row;
}

QFont aboutFont(const char* family, int points)
{
    return QFont(QLatin1String(family), points);
}

}  // namespace

void Ui_AboutDlg::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("AboutDlg"));
    dialog->resize(300, 450);
    auto* column = new QVBoxLayout(dialog);
    auto* title = new QHBoxLayout;
    title->addSpacing(10);
    tittleLabel = aboutLabel(dialog, title, "tittleLabel", QStringLiteral("关于"));
    title->addStretch();
    closeButton = new QPushButton(dialog);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setFixedSize(25, 25);
    title->addWidget(closeButton);
    column->addLayout(title);
    QObject::connect(closeButton, &QPushButton::clicked, dialog, &QDialog::close);
    QHBoxLayout* row = centredRow(column);
    qtLabel = aboutLabel(dialog, row, "qtLabel", QStringLiteral("Built with Qt"));
    row->addStretch();
    row = centredRow(column);
    aboutQtButton = new QPushButton(QStringLiteral("关于Qt"), dialog);
    aboutQtButton->setObjectName(QStringLiteral("aboutQtButton"));
    aboutQtButton->setFixedSize(60, 25);
    row->addWidget(aboutQtButton);
    row->addStretch();
    row = centredRow(column);
    logoLabel = aboutLabel(dialog, row, "logoLabel", QString());
    logoLabel->setFixedSize(33, 40);
    auto* names = new QVBoxLayout;
    logoEngLabel = aboutLabel(dialog, names, "logoEngLabel", QStringLiteral("QuillGate"));
    logoChnLabel = aboutLabel(dialog, names, "logoChnLabel", QStringLiteral("网络安全接入客户端"));
    row->addLayout(names);
    row->addStretch();
    row = centredRow(column);
    versionLabel = aboutLabel(dialog, row, "versionLabel", QString());
    row->addStretch();
    // Goes through the addresses of the members, because the loop sets the pointers themselves.
    // The three labels share one object name, so they can't be told apart by it.
    for (QLabel** notice : {&noticeLabel1, &noticeLabel2, &noticeLabel3}) {
        row = centredRow(column);
        *notice = aboutLabel(dialog, row, "noticeLabel", QString());
        row->addStretch();
    }
    noticeLabel1->setText(QStringLiteral("Copyright © VelMar. All rights reserved."));
    noticeLabel2->setText(QStringLiteral("本软件受著作权法保护"));
    noticeLabel3->setText(QStringLiteral("未经授权不得复制或传播"));
    column->addStretch();
    // Matches slots by object name, so aboutQtButton has to keep its name for
    // on_aboutQtButton_clicked to be found. The close button doesn't depend on this, being
    // connected directly above.
    QMetaObject::connectSlotsByName(dialog);
}

AboutDlg::AboutDlg(QWidget* parent) : BaseDialog(parent), m_ui(new Ui_AboutDlg)
{
    m_ui->setupUi(this);
    setWindowTitle(QStringLiteral("关于"));
    setWindowIcon(QIcon(QStringLiteral(":res/desktop.ico")));
    regObjEventFilter(this);
    // Has to run after setupUi, which creates the labels, and before the individual fonts below,
    // which it would overwrite.
    for (QLabel* label : findChildren<QLabel*>()) {
        label->setStyleSheet(QStringLiteral("border:none;color:#2e3e59;"));
        label->setFont(aboutFont("FZLanTingHei-R-GBK", 10));
    }
    m_ui->tittleLabel->setFont(aboutFont("FZLanTingHei-R-GBK", 11));
    m_ui->closeButton->setToolTip(QStringLiteral("关闭"));
    m_ui->logoLabel->setScaledContents(true);
    m_ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/logo.png")));
    m_ui->logoEngLabel->setAlignment(Qt::AlignCenter);
    m_ui->logoChnLabel->setAlignment(Qt::AlignCenter);
    QFont english = aboutFont("Proxima Nova Soft", 18);
    english.setWeight(QFont::Black);
    m_ui->logoEngLabel->setFont(english);
    m_ui->logoChnLabel->setFont(aboutFont("FZLanTingHei-R-GBK", 9));
    m_ui->versionLabel->setText(QStringLiteral("V %1").arg(QLatin1String(QG_PRODUCT_VERSION)));
    for (QLabel* latin : {m_ui->qtLabel, m_ui->noticeLabel1}) {
        latin->setFont(aboutFont("Proxima Nova Soft", 10));
    }
    m_ui->aboutQtButton->setFont(aboutFont("FZLanTingHei-R-GBK", 10));
}

AboutDlg::~AboutDlg()
{
    // Frees the struct of pointers only; the widgets go with the dialog.
    delete m_ui;
}

QRect AboutDlg::pictureRect(int width, int height)
{
    // The lower 30 percent, with 2 pixels to spare because both values are cut to whole pixels. At
    // a height of 451 the top is 315 and 0.3 gives 135, which would end at 450 and leave a row
    // bare; with the extra 2 it reaches 452.
    return QRect(0, static_cast<int>(std::trunc(0.7 * height)), width, static_cast<int>(std::trunc(0.3 * height + 2)));
}

void AboutDlg::on_aboutQtButton_clicked()
{
    QMessageBox::aboutQt(this, QStringLiteral("关于Qt"));
}

void AboutDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    // The fill comes first, as the picture is drawn over its lower part.
    painter.fillRect(rect(), QColor(245, 246, 250));
    painter.drawPixmap(pictureRect(width(), height()), QPixmap(QStringLiteral(":/res/about.png")));
}

// The dialog has no Qt parent that would delete it, so its lifetime is not settled here.
QWidget* newAboutBox() { return new AboutDlg(nullptr); }
