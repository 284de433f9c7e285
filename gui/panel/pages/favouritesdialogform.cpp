/*
 * Builds the widgets of the favourites manager and lays them out in two fixed areas: a header with
 * title and close button, and a body with the two tile lists above the foot buttons. The tile
 * lists and the foot buttons come from two small helpers that give each pair the same look. The
 * widgets are kept in members so that the dialog can fill, resize and hide them later. Connecting
 * the slots by name is the last step, as it depends on the widgets being there.
 */
#include "favouritesdialogform.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "formpart.h"

namespace {

QListWidget* managerTileList(QWidget* parent, const char* name)
{
    auto* list = formPart<QListWidget>(parent, name);
    // Icon mode lets the tiles run from left to right and wrap into rows; the row count in
    // fitFavouritesHeight counts on this.
    list->setViewMode(QListView::IconMode);
    // Lays the tiles out again whenever the list is resized, so they follow a change of width.
    list->setResizeMode(QListView::Adjust);
    list->setFrameShape(QFrame::NoFrame);
    return list;
}

QPushButton* managerFootButton(QWidget* parent, const char* name, const QString& text, const QString& style)
{
    auto* button = formPart<QPushButton>(parent, name);
    button->setFixedSize(80, 28);
    button->setText(text);
    button->setStyleSheet(style);
    return button;
}

}  // namespace

void Ui_FavouritesDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("FavouritesDialog"));
    // Only a placeholder: the dialog's constructor sets the real title after setupUi.
    dialog->setWindowTitle(QStringLiteral("Dialog"));
    dialog->resize(320, 557);

    verticalLayoutWidget = formPart<QWidget>(dialog, "verticalLayoutWidget");
    // Places the header by fixed coordinates, over the full 320 width. It reaches 10 below the
    // dark band that paintEvent draws 80 high.
    verticalLayoutWidget->setGeometry(0, 0, 320, 90);
    auto* header = new QVBoxLayout(verticalLayoutWidget);
    auto* titleRow = new QHBoxLayout;
    logoLabel = formPart<QLabel>(verticalLayoutWidget, "logoLabel");
    logoLabel->setFixedSize(19, 22);
    logoLabel->setPixmap(QPixmap(QStringLiteral(":/res/conf.png")));
    logoLabel->setScaledContents(true);
    tittleLabel = formPart<QLabel>(verticalLayoutWidget, "tittleLabel");
    tittleLabel->setText(QStringLiteral("QuillGate"));
    tittleLabel->setStyleSheet(QStringLiteral("color:white;"));
    tittleLabel->setFont(QFont(QStringLiteral("Proxima Nova Soft"), 12, 63));
    closeWindowsButton = formPart<QPushButton>(verticalLayoutWidget, "closeWindowsButton");
    closeWindowsButton->setFixedSize(25, 25);
    // Keeps the close button out of the tab order, and a click on it does not take the focus.
    closeWindowsButton->setFocusPolicy(Qt::NoFocus);
    titleRow->addSpacing(10);
    titleRow->addWidget(logoLabel);
    titleRow->addSpacing(5);
    titleRow->addWidget(tittleLabel);
    // The stretch takes up the free width and so pushes the close button to the right edge.
    titleRow->addStretch();
    titleRow->addWidget(closeWindowsButton);
    header->addLayout(titleRow);
    manageAppLabel = formPart<QLabel>(verticalLayoutWidget, "manageAppLabel");
    manageAppLabel->setText(QStringLiteral("常用应用管理"));
    manageAppLabel->setStyleSheet(QStringLiteral("color:white;"));
    manageAppLabel->setFont(QFont(QStringLiteral("FZLanTingHei-R-GBK"), 11, 57));
    header->addWidget(manageAppLabel);

    verticalLayoutWidget_2 = formPart<QWidget>(dialog, "verticalLayoutWidget_2");
    // The body starts 15 below the header and ends at 105 + 451 = 556, just inside the height of
    // 557. A taller favourites list therefore takes its room from the list below it.
    verticalLayoutWidget_2->setGeometry(0, 105, 321, 451);
    auto* body = new QVBoxLayout(verticalLayoutWidget_2);
    const QString caption = QStringLiteral("color:rgb(46, 62, 89);");
    regularAppLabel = formPart<QLabel>(verticalLayoutWidget_2, "regularAppLabel");
    regularAppLabel->setText(QStringLiteral("常用应用"));
    regularAppLabel->setAlignment(Qt::AlignCenter);
    regularAppLabel->setStyleSheet(caption);
    regularAppLabel->setFont(QFont(QStringLiteral("FZLanTingHei-R-GBK"), 9));
    frdUseListWidget = managerTileList(verticalLayoutWidget_2, "frdUseListWidget");
    // The height of one row, as for an empty list; the dialog raises it when a fifth favourite
    // arrives.
    frdUseListWidget->setFixedHeight(80);
    // No scroll bar is needed, since the list is made taller instead of being scrolled.
    frdUseListWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    allAppLabel = formPart<QLabel>(verticalLayoutWidget_2, "allAppLabel");
    allAppLabel->setText(QStringLiteral("更多应用"));
    allAppLabel->setAlignment(Qt::AlignCenter);
    allAppLabel->setStyleSheet(caption);
    allAppLabel->setFont(QFont(QStringLiteral("FZLanTingHei-R-GBK"), 9));
    // A holder without margins, so the list inside can keep its own fixed width while the holder
    // fills the column.
    widget = formPart<QWidget>(verticalLayoutWidget_2, "widget");
    auto* holder = new QHBoxLayout(widget);
    holder->setContentsMargins(0, 0, 0, 0);
    allAppListWidget = managerTileList(widget, "allAppListWidget");
    allAppListWidget->setFixedWidth(307);
    // Only vertical scrolling is left: this list has no limit on its tiles and does not grow with
    // them.
    allAppListWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    allAppListWidget->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical{width:6px;background:rgb(244,245,251);border-radius:3px;}"
        "QScrollBar::handle:vertical{background:rgb(188,196,208);border-radius:3px;}"));
    holder->addWidget(allAppListWidget);
    body->addWidget(regularAppLabel);
    body->addWidget(frdUseListWidget);
    body->addWidget(allAppLabel);
    body->addWidget(widget);
    auto* foot = new QHBoxLayout;
    cancelButton = managerFootButton(verticalLayoutWidget_2, "cancelButton", QStringLiteral("取消"),
                              QStringLiteral("border: none;border-radius:2px;color: white;background-color:rgb(151,161,171);"));
    okButton = managerFootButton(verticalLayoutWidget_2, "okButton", QStringLiteral("确认"),
                          QStringLiteral("border: none;border-radius:2px;color: white;background-color:qlineargradient("
                                         "spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 #fda94d,stop:1 #f68344);"));
    // Equal stretches at both ends keep the two buttons centred.
    foot->addStretch();
    foot->addWidget(cancelButton);
    foot->addSpacing(20);
    foot->addWidget(okButton);
    foot->addStretch();
    body->addLayout(foot);
    // Connects slots named on_<object>_<signal>, such as on_okButton_clicked, to children with
    // that object name. Renaming a button or its slot breaks the link without a compile error, and
    // a child created after this call is not connected.
    QMetaObject::connectSlotsByName(dialog);
}
