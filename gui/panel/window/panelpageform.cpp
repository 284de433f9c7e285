/*
 * Builds the main panel's fixed frame: a title row, a row of page tabs and a stack that is left
 * without pages here. setupUi puts everything on one holder widget, using small helpers for gaps,
 * tabs and header buttons, and stores in its members the pointers the panel needs later. The
 * object names matter as much as the pointers, because the closing connectSlotsByName call uses
 * them to find the panel's click slots.
 */
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "panelpage.h"

namespace {

// The row takes ownership of the gap. The pointer is returned because a spacer is not a QObject
// and can't be looked up by name later.
QSpacerItem* fixedGap(QBoxLayout* row, int w, int h)
{
    auto* gap = new QSpacerItem(w, h, QSizePolicy::Fixed, QSizePolicy::Minimum);
    row->addSpacerItem(gap);
    return gap;
}

// Adds a 10 pixel gap and then a tab, so the three tabs take 10+50+10+60+10+60 = 200 pixels when
// none has to grow.
QToolButton* pageButton(QWidget* parent, QHBoxLayout* row, const char* name, const QString& text, int width)
{
    fixedGap(row, 10, 20);
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setText(text);
    button->setStyleSheet(QStringLiteral("QToolButton{background-color:rgb(46, 62, 89);color:rgb(188, 196, 208);"
                                         "border:none;}QToolButton:checked{color:white;}"));
    // The planned width, or the text's own where a font draws it wider.
    button->ensurePolished();
    // The style has to be applied before measuring, or the metrics could be those of another font.
    // With a width of 60, a text 48 pixels wide needs 56 and the tab stays at 60; a text of 70
    // gives 78.
    button->setFixedSize(qMax(width, button->fontMetrics().horizontalAdvance(text) + 8), 40);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setCheckable(true);
    button->setFocusPolicy(Qt::NoFocus);
    row->addWidget(button);
    return button;
}

QPushButton* headerButton(QWidget* parent, const char* name)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setFixedSize(25, 25);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

}  // namespace

void Ui_PanelPage::setupUi(QWidget* window)
{
    window->setObjectName(QStringLiteral("PanelPage"));
    window->resize(320, 564);
    auto* holder = new QWidget(window);
    holder->setObjectName(QStringLiteral("verticalLayoutWidget"));
    // The holder has a set geometry and is in no layout of the window, so resizing the window does
    // not stretch the contents.
    holder->setGeometry(0, 0, 321, 561);
    auto* column = new QVBoxLayout(holder);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);

    auto* title = new QHBoxLayout;
    title->setSpacing(0);
    fixedGap(title, 13, 20);
    logoLabel = new QLabel(holder);
    logoLabel->setObjectName(QStringLiteral("logoLabel"));
    logoLabel->setFixedSize(19, 22);
    title->addWidget(logoLabel);
    fixedGap(title, 10, 20);
    tittleLabel = new QLabel(QStringLiteral("QuillGate"), holder);
    tittleLabel->setObjectName(QStringLiteral("tittleLabel"));
    title->addWidget(tittleLabel);
    title->addStretch();
    menuButton = new QToolButton(holder);
    menuButton->setObjectName(QStringLiteral("menuButton"));
    menuButton->setFixedSize(25, 25);
    menuButton->setFocusPolicy(Qt::NoFocus);
    // The menu opens on the press itself, without a separate arrow part or a delay.
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setArrowType(Qt::NoArrow);
    // Its picture from the start: a bare tool button showed as a light square.
    menuButton->setStyleSheet(
        QStringLiteral("QToolButton{border-image:url(:/res/menu.png);border:none;}"
                       "QToolButton:hover,QToolButton:pressed{border-image:url(:/res/menu_hover.png);}"
                       "QToolButton::menu-indicator{image:none;}"));
    title->addWidget(menuButton);
    // The only gap whose pointer is kept, so that it can be changed together with the minimise
    // button beside it.
    minSpacer = fixedGap(title, 5, 20);
    minWindowsButton = headerButton(holder, "minWindowsButton");
    title->addWidget(minWindowsButton);
    fixedGap(title, 5, 20);
    closeWindowsButton = headerButton(holder, "closeWindowsButton");
    closeWindowsButton->setStyleSheet(
        QStringLiteral("QPushButton{border-image:url(:/res/close_white.png);border:none;}"
                       "QPushButton:hover,QPushButton:pressed{border-image:url(:/res/close_hover.png);}"));
    title->addWidget(closeWindowsButton);
    fixedGap(title, 10, 20);
    column->addLayout(title);

    column->addSpacerItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));
    auto* tools = new QHBoxLayout;
    tools->setSpacing(0);
    homeButton = pageButton(holder, tools, "homeButton", QStringLiteral("门户"), 50);
    appButton = pageButton(holder, tools, "appButton", QStringLiteral("安全应用"), 60);
    testButton = pageButton(holder, tools, "testButton", QStringLiteral("网络测速"), 60);
    tools->addStretch();
    column->addLayout(tools);

    column->addSpacerItem(new QSpacerItem(1, 20, QSizePolicy::Minimum, QSizePolicy::Fixed));
    panelStack = new QStackedWidget(holder);
    panelStack->setObjectName(QStringLiteral("panelStack"));
    column->addWidget(panelStack);
    column->addSpacerItem(new QSpacerItem(1, 20, QSizePolicy::Minimum, QSizePolicy::Fixed));
    // Must stay last: it matches slots named on_<object name>_<signal>, such as
    // on_homeButton_clicked, against children that already exist and are named.
    QMetaObject::connectSlotsByName(window);
}
