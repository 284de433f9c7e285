/*
 * Builds the news popup in two parts: a column layout at the top for the close button, picture and
 * title, and below it a scroll area and a check box placed by coordinates. Those coordinates are a
 * starting state, since NewsWidget::fitToContent sets the heights and the box's position again
 * once the text is known. The signals are connected last, when the widgets exist and carry their
 * names.
 */
#include "newswidgetform.h"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

void Ui_NewsWidget::setupUi(QWidget* window)
{
    window->setObjectName(QStringLiteral("NewsWidget"));
    window->resize(400, 520);
    window->setWindowTitle(QStringLiteral("Form"));
    verticalLayoutWidget = new QWidget(window);
    verticalLayoutWidget->setObjectName(QStringLiteral("verticalLayoutWidget"));
    verticalLayoutWidget->setGeometry(0, 0, 401, 201);
    auto* column = new QVBoxLayout(verticalLayoutWidget);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    column->addSpacing(5);
    auto* closeRow = new QHBoxLayout;
    closeButton = new QPushButton(verticalLayoutWidget);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setFixedSize(25, 25);
    closeRow->addStretch();
    closeRow->addWidget(closeButton);
    closeRow->addSpacing(5);
    column->addLayout(closeRow);
    column->addSpacing(5);
    auto* pictureRow = new QHBoxLayout;
    label = new QLabel(verticalLayoutWidget);
    label->setObjectName(QStringLiteral("label"));
    label->setMinimumSize(200, 100);
    pictureRow->addStretch();
    pictureRow->addWidget(label);
    pictureRow->addStretch();
    column->addLayout(pictureRow);
    column->addSpacing(15);
    auto* titleRow = new QHBoxLayout;
    titleLabel = new QLabel(verticalLayoutWidget);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setMinimumHeight(30);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleRow->addSpacing(5);
    titleRow->addWidget(titleLabel);
    titleRow->addSpacing(5);
    column->addLayout(titleRow);
    // Takes the height the rows leave free. At their minimum they need 5 + 25 + 5 + 100 + 15 + 30
    // = 180 of the 201 px.
    column->addStretch();

    NoTipsCheckBox = new QCheckBox(window);
    NoTipsCheckBox->setObjectName(QStringLiteral("NoTipsCheckBox"));
    NoTipsCheckBox->setText(QStringLiteral("不再提示"));
    // As wide as its text needs in the font it has (the indicator included).
    NoTipsCheckBox->setGeometry(10, 500, std::max(71, NoTipsCheckBox->sizeHint().width()), 16);
    scrollArea = new QScrollArea(window);
    scrollArea->setObjectName(QStringLiteral("scrollArea"));
    scrollArea->setGeometry(0, 200, 399, 291);
    // Lets the content follow the view's width. Its height is fixed later, and scrolling starts
    // once that exceeds the view.
    scrollArea->setWidgetResizable(true);
    contentWidget = new QWidget;
    contentWidget->setObjectName(QStringLiteral("contentWidget"));
    contentWidget->setGeometry(0, 0, 397, 289);
    contentLabel = new QLabel(contentWidget);
    contentLabel->setObjectName(QStringLiteral("contentLabel"));
    contentLabel->setGeometry(10, 0, 380, 181);
    // With the width fixed, wrapped text can grow only downwards, which is what the popup's height
    // is computed from.
    contentLabel->setFixedWidth(380);
    // Hands contentWidget, made without a parent, to the scroll area, which owns it from here.
    scrollArea->setWidget(contentWidget);

    QObject::connect(closeButton, SIGNAL(clicked()), window, SLOT(close()));
    // Matches slots named on_<object>_<signal> with child widgets by object name, so it must
    // follow the naming above; renaming closeButton would break the link to its slot.
    QMetaObject::connectSlotsByName(window);
}
