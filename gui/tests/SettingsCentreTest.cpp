// The settings centre against the fake service: locking and hints, the text
// each change sends, the gateway table and its conflicts, the virtual
// interface check, and what a refused, lost or oversized update does.
#include <gtest/gtest.h>

#include <functional>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QMap>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>

#include "LoginRig.h"
#include "SettingsRig.h"
#include "configfile.h"
#include "confpage.h"
#include "confpageform.h"
#include "gatewayconf.h"
#include "gatewayconfform.h"
#include "loginpage.h"
#include "menu.h"
#include "systemtray.h"
#include "toast.h"
#include "ui_loginpage.h"

namespace settingscentretest {

using guitest::Addr;
using guitest::CLoginRig;
using guitest::CSettingsRig;
using guitest::Document;
using guitest::Gateway;
using guitest::Ipsec;
using guitest::Rule;

// invokeMethod finds the slot by its name, so it need not be public, but a renamed slot shows up
// only when the test runs. After this call the page may be on its way out, hidden until the
// service answers, or still open with a tip, so callers keep it in a QPointer and check which it
// is.
void Close(ConfPage* page)
{
    QMetaObject::invokeMethod(page, "on_closeWindowsButton_clicked");
}

// Runs act once a modal dialog of type T is open, then leaves it to act.
template <class T>
void WhenOpen(const std::function<void(T*)>& act)
{
    // This has to be armed before the call that opens the dialog, because that call does not
    // return while the dialog is modal. The timer then fires inside the dialog's own event loop,
    // which is the only place left from which the test can act on it.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        // The cast gives null when no modal dialog is open or when it is of another type, and the
        // timer simply tries again 10 ms later.
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // The timer is stopped before act runs, since act may spin the event loop itself and a
            // live timer would then run it a second time. It is released with deleteLater because
            // it is still emitting the signal that led here.
            timer->stop();
            timer->deleteLater();
            act(dialog);
        }
    });
    timer->start();
}

// The gateway editor filled and confirmed, or closed when alias is null.
void EditorAnswers(const char* alias, const char* address = nullptr, const char* port = nullptr)
{
    // The capture copies the pointers, not the text, and the lambda runs after this function has
    // returned, so the strings must outlive the dialog. The callers pass literals or entries of
    // their case tables.
    WhenOpen<GateWayConf>([=](GateWayConf* dialog) {
        if (!alias) {
            dialog->reject();
            return;
        }
        dialog->form()->aliasEdit->setText(QString::fromUtf8(alias));
        // A null address or port leaves the field as the dialog filled it. The "edit without
        // change" case depends on this: it sets the alias to the value it already has and touches
        // nothing else.
        if (address) {
            dialog->form()->addrEdit->setText(QLatin1String(address));
        }
        if (port) {
            dialog->form()->portEdit->setText(QLatin1String(port));
        }
        QMetaObject::invokeMethod(dialog, "on_serverOkButton_clicked");
        // A confirmed dialog hides itself, so one that is still visible has not taken the input.
        if (dialog->isVisible()) {
            dialog->reject();  // refused input: leave the modal loop
        }
    });
}

// The buttons under the gateway table, in their order.
QList<QPushButton*> ServerTableButtons(ConfPage* page)
{
    // The buttons are collected by walking the layout and not with findChildren, so that they come
    // in layout order and only from the part of the page under serverLayout. The lambda is held in
    // a std::function because it calls itself for nested layouts.
    QList<QPushButton*> out;
    std::function<void(QLayout*)> walk = [&](QLayout* layout) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            // widget() is null for a nested layout or a spacer, and the cast of null is null, so
            // such items fall through to the layout branch or are skipped.
            if (auto* b = qobject_cast<QPushButton*>(item->widget())) {
                out << b;
            } else if (item->layout()) {
                walk(item->layout());
            }
        }
    };
    walk(page->form()->serverLayout);
    return out;
}

// The same checks run twice, first with login state 0, where everything is open, and then with
// state 1, where each control that has a hint text must be disabled and must explain itself under
// the pointer. The order of the two passes matters, because the second compares button colours
// with those recorded in the first.
TEST(SettingsCentre, LockingAndHintsFollowTheLoginState)
{
    CSettingsRig s;
    ASSERT_TRUE(s.Start());
    for (int state : {0, 1}) {
        SCOPED_TRACE(state);
        if (state == 1) {
            s.LoadModel();
        }
        QPointer<ConfPage> page = new ConfPage(state, 0, nullptr);
        Ui_ConfPage* ui = page->form();
        EXPECT_EQ(3, ui->treeWidget->topLevelItemCount());
        EXPECT_EQ(0, ui->stackedWidget->currentIndex());
        const QList<QPushButton*> buttons = page->findChildren<QPushButton*>();
        const struct {
            QWidget* widget;
            const char* hint;  // nullptr: never locked
        } controls[] = {
            {ui->autoRun, "登录成功状态，不支持该选项修改。"},
            {ui->updateConfButton, "登录成功状态，不支持更新配置。"},
            {ui->engineComboBox, "登录成功状态，不支持算法引擎切换。"},
            {ui->keyComboBox, "登录成功状态，不支密码设备切换。"},
            {ui->upgradeCheckBox, "登录成功状态，不支持该选项修改。"},
            {ui->openModeConfigFlag, "登录成功状态，不支持该选项修改。"},
            {ui->openDebugLog, nullptr},
            {ui->socksProxy, nullptr},
        };
        for (const auto& c : controls) {
            SCOPED_TRACE(c.widget->objectName().toStdString());
            // In state 0 every control listed is enabled. In state 1 only those without a hint
            // stay enabled, here openDebugLog and socksProxy.
            EXPECT_EQ(state == 0 || !c.hint, c.widget->isEnabled());
            // The enter event is sent by hand, as no real pointer moves in the test. sendEvent
            // delivers it before returning, so the toast can be checked at once without waiting.
            QEvent enter(QEvent::Enter);
            QCoreApplication::sendEvent(c.widget, &enter);
            const bool shown = page->hintToast()->isVisible();
            EXPECT_EQ(state == 1 && c.hint, shown);
            if (shown) {
                EXPECT_EQ(QString::fromUtf8(c.hint), page->hintToast()->findChild<QLabel*>()->text());
            }
            // Leaving has to hide the toast each time, otherwise the toast of one control would
            // still be visible when the next one is checked.
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(c.widget, &leave);
            EXPECT_FALSE(page->hintToast()->isVisible());
        }
        EXPECT_EQ(state == 0, ui->addrEdit->isEnabled());
        // The gateway table's buttons lock with the rest and look locked:
        // their fill is not the open one.
        static QMap<QString, QRgb> openFill;
        // Three buttons are expected, and the ASSERT stops the test if the layout yields another
        // number, since the loop below would otherwise pass on an empty list.
        const QList<QPushButton*> tableButtons = ServerTableButtons(page);
        ASSERT_EQ(3, tableButtons.size());
        for (QPushButton* b : tableButtons) {
            SCOPED_TRACE(b->text().toStdString());
            EXPECT_EQ(state == 0, b->isEnabled());
            // The sample is taken 3 pixels in from the left edge at half height, which is meant to
            // hit the fill and neither the border nor the label.
            const QRgb fill = b->grab().toImage().pixel(3, b->height() / 2);
            // The map is static so that the fills recorded with state 0 survive into the pass with
            // state 1. They are keyed by the button's text, which must therefore be the same in
            // both states.
            if (state == 0) {
                openFill[b->text()] = fill;
            } else {
                EXPECT_NE(openFill.value(b->text()), fill) << "a locked button looks like an open one";
            }
        }
        page->show();
        guitest::SaveShot(page, state == 0 ? "confpage-general" : "confpage-locked");
        // Setting the current item is not a click, so itemClicked is emitted as well. Its signal
        // is what the page switch is tested through: item 2 must bring up page 2 of the stack.
        ui->treeWidget->setCurrentItem(ui->treeWidget->topLevelItem(2));
        emit ui->treeWidget->itemClicked(ui->treeWidget->topLevelItem(2), 0);
        EXPECT_EQ(2, ui->stackedWidget->currentIndex());
        guitest::SaveShot(page, "confpage-ipsec");
        emit ui->treeWidget->itemClicked(ui->treeWidget->topLevelItem(1), 0);
        guitest::SaveShot(page, "confpage-advanced");
        delete page;
    }
}

// The page list highlights the page shown, however the page was opened.
TEST(SettingsCentre, PageListHighlightsThePageShown)
{
    CSettingsRig s;
    ASSERT_TRUE(s.Start());
    QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
    Ui_ConfPage* ui = page->form();
    ASSERT_EQ(3, ui->treeWidget->topLevelItemCount());
    // The ways run one after the other on the same page, so each starts from where the one before
    // left off: page 2 after the first, page 1 after the second, page 0 after the third.
    const struct {
        const char* way;
        std::function<void()> open;
        int page;
    } ways[] = {
        {"a click on the list", [&] { emit ui->treeWidget->itemClicked(ui->treeWidget->topLevelItem(2), 0); }, 2},
        {"the page opened directly", [&] { ui->stackedWidget->setCurrentIndex(1); }, 1},
        {"a click after the current item moved",
         [&] {
             // This puts the list's current item on 2 while the click that follows names item 0. A
             // highlight that merely kept the current item would stay on 2, but page 0 is opened
             // and item 0 must be highlighted.
             ui->treeWidget->setCurrentItem(ui->treeWidget->topLevelItem(2));
             emit ui->treeWidget->itemClicked(ui->treeWidget->topLevelItem(0), 0);
         },
         0},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        w.open();
        EXPECT_EQ(w.page, ui->stackedWidget->currentIndex());
        // Qt keeps the current item and the selection apart, so both are checked, and exactly one
        // item may be selected.
        EXPECT_EQ(ui->treeWidget->topLevelItem(w.page), ui->treeWidget->currentItem());
        const QList<QTreeWidgetItem*> selected = ui->treeWidget->selectedItems();
        ASSERT_EQ(1, selected.size());
        EXPECT_EQ(ui->treeWidget->topLevelItem(w.page), selected.first());
    }
    delete page;
}

// Each case makes one change, closes the window and compares the whole body of the update with the
// expected object. A section that was not touched but was sent all the same makes the comparison
// fail, just as a missing one does.
TEST(SettingsCentre, EachChangeSendsItsSectionOnly)
{
    // Only the DNS is new in this object. The section travels as a whole, so the address, the mask
    // and the network list that the test did not touch are expected beside it.
    const QJsonObject ipsecDns{
        {"modeConf", false},
        {"enablePhysicalIP", false},
        {"ManualConf", QJsonObject{{"Vnic", QJsonObject{{"virtualIp", "10.9.0.2"}, {"mask", "255.255.255.0"},
                                                         {"dns", "10.9.0.53"}}},
                                   {"remote-net-list", QJsonArray{"10.8.0.0/16"}}}},
        {"ike-config", QJsonObject()}};
    // "AutoRun changed twice" ends at the value it started from, so nothing may be sent: what
    // counts is the difference at closing, not the number of edits.
    const struct {
        const char* name;
        int loginState;
        std::function<void(Ui_ConfPage*)> change;
        QJsonObject sent;  // empty: nothing sent
    } cases[] = {
        {"debug log", 0, [](Ui_ConfPage* ui) { ui->openDebugLog->setChecked(true); },
         QJsonObject{{"OpenDebugLog", true}, {"editorType", 0}}},
        {"debug log while logged in", 1, [](Ui_ConfPage* ui) { ui->openDebugLog->setChecked(true); },
         QJsonObject{{"OpenDebugLog", true}, {"editorType", 0}}},
        {"AutoRun changed twice", 0,
         [](Ui_ConfPage* ui) {
             ui->autoRun->setChecked(true);
             ui->autoRun->setChecked(false);
         },
         QJsonObject()},
        {"AutoRun", 0, [](Ui_ConfPage* ui) { ui->autoRun->setChecked(true); },
         QJsonObject{{"AutoRun", true}, {"editorType", 0}}},
        {"another engine", 0, [](Ui_ConfPage* ui) { ui->engineComboBox->setCurrentIndex(1); },
         QJsonObject{{"engineConf", QJsonObject{{"defaultSelect", "e2"},
                                                {"skfModuleConf", QJsonObject{{"defaultSelect", "m1"}}}}},
                     {"editorType", 0}}},
        {"the DNS alone", 0, [](Ui_ConfPage* ui) { ui->dnsEdit->setText(QStringLiteral("10.9.0.53")); },
         QJsonObject{{"IPSecConf", ipsecDns}, {"editorType", 0}}},
        {"nothing", 0, [](Ui_ConfPage*) {}, QJsonObject()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSettingsRig s;
        ASSERT_TRUE(s.Start());
        // In the logged-in case the model is loaded before the page is constructed, as in the
        // locking test.
        if (c.loginState == 1) {
            s.LoadModel();
        }
        QPointer<ConfPage> page = new ConfPage(c.loginState, 0, nullptr);
        page->show();
        c.change(page->form());
        Close(page);
        // The bodies are read only once the page has gone, so an update that is still under way is
        // not mistaken for none.
        ASSERT_TRUE(CSettingsRig::Gone(page));
        const QList<QJsonObject> sent = s.Bodies(3);
        if (c.sent.isEmpty()) {
            EXPECT_TRUE(sent.isEmpty());
        } else {
            // Exactly one update is expected, so a change that is sent twice fails even if both
            // bodies are right.
            ASSERT_EQ(1, sent.size());
            EXPECT_EQ(c.sent, sent.first());
        }
    }
}

// The table starts with four rows: the heading in row 0, two rows for the first gateway, which has
// two addresses, and one for the second. Deleting is then followed down to the bare heading, with
// the height checked after each step.
TEST(SettingsCentre, GatewayTableRowsMergesAndHeights)
{
    CSettingsRig s;
    ASSERT_TRUE(s.Start());
    QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
    QTableWidget* table = page->serverTable();
    ASSERT_EQ(4, table->rowCount());
    // Every row whole, the window no taller than the rows.
    EXPECT_EQ(table->rowHeight(0) + 25 * 3, table->height());
    // Columns 0, 3 and 4 hold what belongs to the gateway as a whole and span both its address
    // rows. Column 1 holds the address itself and must stay one row high.
    for (int col : {0, 3, 4}) {
        EXPECT_EQ(2, table->rowSpan(1, col)) << col;
    }
    EXPECT_EQ(1, table->rowSpan(1, 1));
    EXPECT_EQ(QStringLiteral("10.0.0.2"), table->item(2, 1)->text());
    EXPECT_EQ(QStringLiteral("是"), table->item(1, 4)->text());
    EXPECT_TRUE(table->isColumnHidden(5) && table->isColumnHidden(6) && table->isColumnHidden(7));

    // Row 2 is the second address of the first gateway, so this also shows that a selection
    // anywhere within a gateway removes all its rows. Four rows become two: the heading and the
    // one row of g2.
    table->setCurrentCell(2, 1);
    QMetaObject::invokeMethod(page, "on_clickedDelServer");
    EXPECT_EQ(2, table->rowCount()) << "both rows of the gateway go";
    EXPECT_EQ(table->rowHeight(0) + 25 * 1, table->height());
    ASSERT_EQ(1, page->workingServers().size());
    EXPECT_EQ(QStringLiteral("g2"), page->workingServers().first().svr_id);
    // After the first deletion g2 has moved up from row 3 to row 1. Removing it leaves the heading
    // alone, and the height is that of row 0 with no 25 added.
    table->setCurrentCell(1, 1);
    QMetaObject::invokeMethod(page, "on_clickedDelServer");
    EXPECT_EQ(table->rowHeight(0), table->height());
    // A current cell in the heading counts as no gateway selected, so the delete button answers
    // with a tip.
    table->setCurrentCell(0, 0);
    QMetaObject::invokeMethod(page, "on_clickedDelServer");
    EXPECT_EQ(QStringList{QStringLiteral("请选择需删除网关地址")}, guitest::TipTexts());
    guitest::CloseLoginTips();
    delete page;
}

// Up to five address rows the gateway table shows them all without a scroll
// bar; from the sixth it scrolls.
TEST(SettingsCentre, GatewayTableScrollsOnlyWhenRowsDoNotFit)
{
    for (int rows : {1, 2, 3, 5, 6, 8}) {
        SCOPED_TRACE(rows);
        CSettingsRig s;
        QJsonArray gateways;
        for (int i = 0; i < rows; ++i) {
            const QByteArray id = QByteArray("gw") + QByteArray::number(i);
            // Each gateway has a single address, so the number of gateways equals the number of
            // address rows. The ports differ, 2000, 2001 and so on, which keeps the otherwise
            // equal addresses apart.
            gateways.append(Gateway(id.constData(), id.constData(), {Addr("10.3.0.1", 2000 + i)}));
        }
        ASSERT_TRUE(s.Start(Rule(0, QJsonObject()), gateways));
        QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
        page->show();
        QTableWidget* table = page->serverTable();
        ASSERT_EQ(rows + 1, table->rowCount());
        // The pending events after show() include the layout work that settles the scroll bar's
        // range, so they are processed before it is read.
        QCoreApplication::processEvents();
        // A maximum above zero means that there is something to scroll. With 5 rows it must still
        // be 0, and with 6 it must be greater.
        EXPECT_EQ(rows > 5, table->verticalScrollBar()->maximum() > 0)
            << "scroll range " << table->verticalScrollBar()->maximum() << " at height " << table->height();
        EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
        if (rows == 2) {
            guitest::SaveShot(page, "confpage-two-gateways");
        }
        delete page;
    }
}

TEST(SettingsCentre, AddAndEditCheckConflicts)
{
    const struct {
        const char* name;
        int editRow;  // 0: add
        const char* alias;
        const char* address;
        const char* port;
        const char* refusal;  // nullptr: taken
    } cases[] = {
        {"name in use", 0, "gw2", "10.1.1.1", "443", "列表中名称已经使用, 请确认!"},
        {"address and port in use", 0, "new", "10.0.0.9", "443", "列表中服务器地址与端口已存在, 请确认!"},
        {"edit without change", 3, "gw2", nullptr, nullptr, "服务器配置与修改前一致, 请确认!"},
        {"same address, other port", 0, "new", "10.0.0.9", "8443", nullptr},
        {"names differ in case", 0, "GW2", "10.1.1.1", "443", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSettingsRig s;
        ASSERT_TRUE(s.Start());
        QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
        // The answer is prepared first, because the slot called below opens the editor as a modal
        // dialog and returns only after it has closed.
        EditorAnswers(c.alias, c.address, c.port);
        if (c.editRow) {
            // Row 3 is the only row of the second gateway, gw2, as rows 1 and 2 belong to the
            // first.
            page->serverTable()->setCurrentCell(c.editRow, 1);
            QMetaObject::invokeMethod(page, "on_clickedEditServer");
        } else {
            QMetaObject::invokeMethod(page, "on_clickedAddServer");
        }
        if (c.refusal) {
            EXPECT_EQ(QStringList{QString::fromUtf8(c.refusal)}, guitest::TipTexts());
            // A refused entry must leave the working list as it was, with two gateways.
            EXPECT_EQ(2, page->workingServers().size());
        } else {
            ASSERT_EQ(3, page->workingServers().size());
            const ServerItem& added = page->workingServers().last();
            // A new gateway goes to the end of the list and carries an id of exactly 32 lowercase
            // hexadecimal digits. exactMatch tests the whole string, so a longer id or one with
            // dashes or braces fails.
            EXPECT_TRUE(QRegExp(QStringLiteral("[0-9a-f]{32}")).exactMatch(added.svr_id)) << added.svr_id.toStdString();
            EXPECT_EQ(1, added.addrList.size());
            // Five rows are the heading, the three address rows that were there and the new one.
            // The accepted cases are all additions, which is why this branch does not look at
            // edits.
            EXPECT_EQ(5, page->serverTable()->rowCount());
        }
        guitest::CloseLoginTips();
        delete page;
    }
}

TEST(SettingsCentre, GatewayActionsRefusedOutsideNormalMode)
{
    CSettingsRig s;
    ASSERT_TRUE(s.Start());
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        QPointer<ConfPage> page = new ConfPage(0, mode, nullptr);
        // A gateway row is selected so that editing and deleting cannot be refused merely because
        // nothing is selected.
        page->serverTable()->setCurrentCell(1, 1);
        const std::pair<const char*, const char*> actions[] = {
            {"on_clickedAddServer", "当前模式为封闭/增强模式，不支持添加网关服务器。"},
            {"on_clickedEditServer", "当前模式为封闭/增强模式，不支持编辑网关服务器。"},
            {"on_clickedDelServer", "当前模式为封闭/增强模式，不支持删除网关服务器。"},
        };
        for (const auto& a : actions) {
            // No dialog answer is prepared here, so the refusal has to come before an editor
            // opens: a modal dialog would hold the test in this call.
            QMetaObject::invokeMethod(page, a.first);
            EXPECT_EQ(QStringList{QString::fromUtf8(a.second)}, guitest::TipTexts());
            guitest::CloseLoginTips();
        }
        EXPECT_EQ(4, page->serverTable()->rowCount());
        delete page;
    }
}

// Editing one address of a gateway that has two keeps the other one.
TEST(SettingsCentre, EditingOneAddressKeepsTheOthers)
{
    CSettingsRig s;
    ASSERT_TRUE(s.Start());
    QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
    EditorAnswers("gw1x", "10.0.0.3", "443");
    // Row 2 is the second address of the first gateway. The edit must replace entry 1 of its
    // address list and leave entry 0 alone, while the new alias applies to the gateway as a whole.
    page->serverTable()->setCurrentCell(2, 1);
    QMetaObject::invokeMethod(page, "on_clickedEditServer");
    const ServerItem& g1 = page->workingServers().first();
    EXPECT_EQ(QStringLiteral("gw1x"), g1.alias);
    ASSERT_EQ(2, g1.addrList.size());
    EXPECT_EQ(QStringLiteral("10.0.0.1"), g1.addrList.at(0).ip);
    EXPECT_EQ(QStringLiteral("10.0.0.3"), g1.addrList.at(1).ip);
    // The number of rows stays at four, so the changed address took the place of the old one and
    // was not added beside it.
    EXPECT_EQ(4, page->serverTable()->rowCount());
    delete page;
}

// The first four cases each have one bad field, and the tip must name that field and say whether
// it is empty or malformed. The last two show the limits of the check: a mask of all ones is
// accepted, and with ModeConfig on even empty fields pass.
TEST(SettingsCentre, VirtualInterfaceCheckOnClose)
{
    const struct {
        const char* name;
        QString addr, mask, dns;
        bool modeConf;
        const char* refusal;  // nullptr: the window closes
    } cases[] = {
        {"address empty", "", "255.255.255.0", "10.9.0.1", false, "IPSEC设置中虚拟网卡“地址”项未填写，请补全。"},
        {"mask empty", "10.9.0.2", "", "10.9.0.1", false, "IPSEC设置中虚拟网卡“掩码”项未填写，请补全。"},
        {"DNS unfinished", "10.9.0.2", "255.255.255.0", "10.9", false, "IPSEC设置中虚拟网卡“DNS”项格式错误，请修改。"},
        {"mask with a gap", "10.9.0.2", "255.0.255.0", "10.9.0.1", false,
         "IPSEC设置中虚拟网卡“掩码”项格式错误，请修改。"},
        {"the model's default host mask", "10.9.0.2", "255.255.255.255", "10.9.0.1", false, nullptr},
        {"ModeConfig on: nothing checked", "", "", "", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSettingsRig s;
        ASSERT_TRUE(s.Start());
        QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
        page->show();
        Ui_ConfPage* ui = page->form();
        ui->openModeConfigFlag->setChecked(c.modeConf);
        ui->addrEdit->setText(c.addr);
        ui->maskEdit->setText(c.mask);
        ui->dnsEdit->setText(c.dns);
        Close(page);
        if (c.refusal) {
            // A refused close leaves the window open and sends nothing, which can be checked at
            // once because no request is under way. The page has not closed itself, so the test
            // deletes it.
            EXPECT_EQ(QStringList{QString::fromUtf8(c.refusal)}, guitest::TipTexts());
            EXPECT_TRUE(page->isVisible());
            EXPECT_TRUE(s.Bodies(3).isEmpty());
            guitest::CloseLoginTips();
            delete page;
            continue;
        }
        EXPECT_TRUE(CSettingsRig::Gone(page));
        // Both accepted cases differ from the values the page started with, so closing sends one
        // update.
        EXPECT_EQ(1, s.Bodies(3).size());
    }
}

TEST(SettingsCentre, ModeConfigHidesTheNetworksAndAddsAreChecked)
{
    CSettingsRig s;
    ASSERT_TRUE(s.Start());
    QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
    page->show();
    Ui_ConfPage* ui = page->form();
    // Two rows are the heading and the one network that the rig supplies.
    EXPECT_EQ(2, page->netTable()->rowCount());
    EXPECT_EQ(QStringLiteral("10.8.0.0"), page->netTable()->item(1, 0)->text());
    // click() is used so that the box both changes its state and emits clicked, as it does for a
    // user.
    ui->openModeConfigFlag->click();
    EXPECT_EQ(QStringList{QStringLiteral("开启Mode-Config后当前虚拟网卡与保护子网配置不再生效!")}, guitest::TipTexts());
    guitest::CloseLoginTips();
    EXPECT_TRUE(page->netTable()->isHidden());
    QMetaObject::invokeMethod(page, "on_ipsecNetAddBnt_clicked");
    EXPECT_EQ(QStringList{QStringLiteral("请先关闭Mode-Config自动配置功能!")}, guitest::TipTexts());
    guitest::CloseLoginTips();
    // Switching the mode off again shows the networks and finds the address still in its field, so
    // switching it on hides the settings without clearing them.
    ui->openModeConfigFlag->click();
    EXPECT_FALSE(page->netTable()->isHidden());
    EXPECT_EQ(QStringLiteral("10.9.0.2"), ui->addrEdit->text());
    // Both rounds enter the same network. The first adds it and takes the table from 2 to 3 rows;
    // the second is refused as a duplicate, which leaves 3 rows and one tip.
    for (int round = 0; round < 2; ++round) {
        WhenOpen<QDialog>([](QDialog* dialog) {
            // The fields are looked up by their object names. The prefix length, 24, goes into the
            // one called portEdit.
            dialog->findChild<QLineEdit*>(QStringLiteral("addrEdit"))->setText(QStringLiteral("192.168.1.0"));
            dialog->findChild<QLineEdit*>(QStringLiteral("portEdit"))->setText(QStringLiteral("24"));
            QMetaObject::invokeMethod(dialog, "on_serverOkButton_clicked");
        });
        QMetaObject::invokeMethod(page, "on_ipsecNetAddBnt_clicked");
    }
    EXPECT_EQ(3, page->netTable()->rowCount());
    EXPECT_EQ(QStringList{QStringLiteral("保护子网添加重复，如有需要请重新添加!")}, guitest::TipTexts());
    guitest::CloseLoginTips();
    delete page;
}

// A refused, lost or unanswered update brings the window back with the
// error, and the model is read back from the service.
TEST(SettingsCentre, FailedUpdateShowsTheWindowAgain)
{
    const struct {
        const char* name;
        QJsonObject rule;
        QString tip;
    } cases[] = {
        {"refused with -104",
         QJsonObject{{"status", -104}, {"body", "<Reply><ErrorInfo>配置写入失败</ErrorInfo></Reply>"}},
         QStringLiteral("配置写入失败")},
        {"link closed", QJsonObject{{"close", true}}, QString()},
        {"no answer", QJsonObject{{"hold_ms", 3000}}, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSettingsRig s;
        ASSERT_TRUE(s.Start(c.rule));
        QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
        // The limit must be set before the window is closed. At 300 ms it runs out long before the
        // 3000 ms for which the silent case holds the request.
        page->m_sendTimeoutMs = 300;
        page->show();
        page->form()->openDebugLog->setChecked(true);
        Close(page);
        // The window hides as soon as the update is on its way, so its being visible again later
        // is a sign of the failure and not of a close that did nothing.
        EXPECT_FALSE(page->isVisible());
        // A deadline only, as long as the others of this program: a loaded
        // machine can hold the fake's answer for seconds.
        ASSERT_TRUE(guitest::WaitFor([&] { return page->isVisible(); }, 30000));
        EXPECT_FALSE(guitest::TipTexts().isEmpty());
        if (!c.tip.isEmpty()) {
            // The wording is checked only for the refusal, where the tip must equal the text
            // inside the ErrorInfo element of the reply. For the other two cases some tip is
            // enough.
            EXPECT_TRUE(guitest::TipTexts().contains(c.tip));
        }
        // The box was ticked and the update failed, so the model must still hold false.
        EXPECT_FALSE(ConfigFile::instance()->m_conf->openDebugLog);
        guitest::CloseLoginTips();
        delete page;
    }
}

// A gateway added or changed but not yet taken by the service stays marked
// in the table, also once a failed save has brought the window back.
TEST(SettingsCentre, UnsavedRowsStayMarkedAfterAFailedSave)
{
    CSettingsRig s;
    ASSERT_TRUE(s.Start(QJsonObject{{"status", -104}}));
    QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
    page->m_sendTimeoutMs = 2000;
    page->show();
    EditorAnswers("gw9", "10.0.0.99", "443");
    QMetaObject::invokeMethod(page, "on_clickedAddServer");
    QTableWidget* table = page->serverTable();
    // Five rows are the heading, the three address rows of the rig and the new gateway, which
    // therefore stands in row 4.
    ASSERT_EQ(5, table->rowCount());
    Close(page);
    ASSERT_TRUE(guitest::WaitFor([&] { return page->isVisible(); }, 30000));
    guitest::CloseLoginTips();
    // The same count is asserted again after the failed save, since the cells read below must
    // include the unsaved row.
    ASSERT_EQ(5, table->rowCount());
    // The first cell of a saved row is the reference for the text colour. It is fetched after the
    // window has come back, so that it is a cell of the table as it is now.
    const QTableWidgetItem* saved = table->item(1, 0);
    const struct {
        int row;
        bool unsaved;
    } rows[] = {{1, false}, {2, false}, {3, false}, {4, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        // Each of the first four columns must carry the mark, by tooltip and by colour. Row 2 lies
        // under the merged cells of row 1 in some columns, yet it must have items of its own
        // there.
        for (int col : {0, 1, 2, 3}) {
            const QTableWidgetItem* cell = table->item(r.row, col);
            ASSERT_NE(nullptr, cell);
            EXPECT_EQ(r.unsaved ? QStringLiteral("未保存") : QString(), cell->toolTip());
            EXPECT_EQ(r.unsaved, cell->foreground().color() != saved->foreground().color()) << col;
        }
    }
    guitest::SaveShot(page, "confpage-unsaved");
    delete page;
}

// A failed update leaves the model as the service holds it, also when the
// service cannot be read again: the unsent values stay unsaved and the next
// close sends them again.
TEST(SettingsCentre, UnsentValuesAreSentAgainAfterAFailedUpdate)
{
    const struct {
        const char* name;
        QJsonObject update;
        QJsonObject reload;
    } cases[] = {
        {"service gone", QJsonObject{{"close", true}}, QJsonObject{{"close", true}}},
        {"refused, no reload", QJsonObject{{"status", -104}}, QJsonObject{{"close", true}}},
        {"refused, reload answered", QJsonObject{{"status", -104}}, QJsonObject()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSettingsRig s;
        ASSERT_TRUE(s.Start(c.update, QJsonArray(), c.reload));
        QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
        page->m_sendTimeoutMs = 2000;
        page->show();
        page->serverTable()->setCurrentCell(1, 1);
        QMetaObject::invokeMethod(page, "on_clickedDelServer");
        page->form()->openDebugLog->setChecked(true);
        // The count is taken after the deletion on the page and still includes the deleted
        // gateway, because the page works on its own list and the model changes only with the
        // service.
        const int gateways = ConfigFile::instance()->m_conf->svrList.size();
        Close(page);
        ASSERT_TRUE(guitest::WaitFor([&] { return page->isVisible(); }, 30000));
        EXPECT_FALSE(ConfigFile::instance()->m_conf->openDebugLog) << "not saved: the model keeps the old value";
        EXPECT_EQ(gateways, ConfigFile::instance()->m_conf->svrList.size());
        guitest::CloseLoginTips();
        // Nothing is edited between the two closes, so the second update can come only from the
        // values that stayed unsaved.
        Close(page);
        ASSERT_TRUE(guitest::WaitFor([&] { return s.Bodies(3).size() == 2; }, 30000));
        const QJsonObject again = s.Bodies(3).at(1);
        EXPECT_TRUE(again["OpenDebugLog"].toBool());
        // The second update must still lack the deleted gateway, so it holds one fewer than the
        // model.
        EXPECT_EQ(gateways - 1, again["svrconf"].toObject()["svrList"].toArray().size());
        // The second update meets the same rule as the first, so the window comes back again.
        // Waiting for it lets the request finish before the page is deleted.
        ASSERT_TRUE(guitest::WaitFor([&] { return page->isVisible(); }, 30000));
        guitest::CloseLoginTips();
        delete page;
    }
}

TEST(SettingsCentre, OversizedTextIsRefusedNotCut)
{
    CSettingsRig s;
    QJsonArray many;
    QList<QByteArray> ids;
    // Fits the service's reply as compact text, not as the indented update.
    const int count = 80;
    for (int i = 0; i < count; ++i) {
        // The list owns the bytes, since Gateway is handed bare pointers into them.
        ids << QStringLiteral("id%1").arg(i).toLatin1();
    }
    for (int i = 0; i < count; ++i) {
        many.append(Gateway(ids.at(i).constData(), ids.at(i).constData(), {Addr("10.2.0.1", 1000 + i)}));
    }
    ASSERT_TRUE(s.Start(Rule(0, QJsonObject()), many));
    QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
    ASSERT_EQ(count, ConfigFile::instance()->m_conf->svrList.size());
    page->show();
    // Deleting one gateway gives the page something to send. The 79 that remain are still too long
    // for an update.
    page->serverTable()->setCurrentCell(1, 1);
    QMetaObject::invokeMethod(page, "on_clickedDelServer");
    Close(page);
    // The length is checked before anything is sent, so the window is still visible right after
    // the close and no waiting is needed.
    EXPECT_TRUE(page->isVisible());
    ASSERT_EQ(1, guitest::TipTexts().size()) << guitest::TipTexts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(guitest::TipTexts().first().contains(QStringLiteral("配置内容过长")));
    EXPECT_TRUE(s.Bodies(3).isEmpty());
    EXPECT_EQ(count, ConfigFile::instance()->m_conf->svrList.size()) << "the model is read back";
    guitest::CloseLoginTips();
    delete page;
}

// Whichever way the settings centre is opened, the login window's gateway
// list follows what the service took.
TEST(SettingsCentre, LoginSelectorRefilledOnceTheServiceTookTheGateways)
{
    // Both ways must lead to a page whose save refreshes the login window's list.
    // LoginPage::instance() is the same window in both rounds, while the rig is new in each, so
    // gw2 is expected to be back at the start of the second.
    const struct {
        const char* way;
        std::function<void()> open;
    } ways[] = {
        {"login window's settings button",
         [] { QMetaObject::invokeMethod(LoginPage::instance(), "on_cfgButton_clicked"); }},
        {"tray menu", [] { SystemTray::instance()->trayMenu()->m_settingAct->trigger(); }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        CSettingsRig s;
        ASSERT_TRUE(s.Start());
        LoginPage* login = LoginPage::instance();
        w.open();
        ConfPage* page = nullptr;
        // Neither way returns the page it opens, so it is searched for among the top-level
        // widgets. Only visible ones count, which passes over a page that is hidden.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!page && top->isVisible()) {
                page = qobject_cast<ConfPage*>(top);
            }
        }
        ASSERT_NE(nullptr, page);
        QPointer<ConfPage> guard = page;
        EXPECT_GE(login->form()->serverComBox->findText(QStringLiteral("gw2")), 0);
        // Row 3 belongs to gw2, after the heading and the two rows of gw1.
        page->serverTable()->setCurrentCell(3, 1);
        QMetaObject::invokeMethod(page, "on_clickedDelServer");
        Close(page);
        ASSERT_TRUE(CSettingsRig::Gone(guard));
        // findText returns -1 for a missing text, so a result below zero means that the name has
        // left the list. gw1 must still be there, which rules out a list that was only emptied.
        EXPECT_LT(login->form()->serverComBox->findText(QStringLiteral("gw2")), 0);
        EXPECT_GE(login->form()->serverComBox->findText(QStringLiteral("gw1")), 0);
    }
}

// "更新配置" looks like the page's other buttons: the fill of "添加" as the
// window opens and after the pointer has left it, a frame while it is
// under the pointer, never bare words on the page.
TEST(SettingsCentre, UpdateButtonKeepsItsButtonLook)
{
    CSettingsRig s;
    ASSERT_TRUE(s.Start());
    QPointer<ConfPage> page = new ConfPage(0, 0, nullptr);
    page->show();
    QPushButton* update = page->form()->updateConfButton;
    QPushButton* add = nullptr;
    // The button is picked by its label and not by its position, and the ASSERT below catches a
    // label that no longer matches.
    for (QPushButton* b : ServerTableButtons(page)) {
        add = b->text() == QStringLiteral("添加") ? b : add;
    }
    ASSERT_NE(nullptr, add);
    const QRgb blue = add->grab().toImage().pixel(3, add->height() / 2);
    // This point lies 4 pixels to the left of the button, in the page's coordinates, and gives the
    // colour of the bare page.
    const QPoint beside = update->mapTo(page.data(), QPoint(-4, update->height() / 2));
    const QRgb ground = page->grab(QRect(beside, QSize(1, 1))).toImage().pixel(0, 0);
    // If the page had the colour of the buttons, the comparisons below could not tell a button
    // from bare words.
    ASSERT_NE(ground, blue);
    // Each call paints the button anew, so the same lambda shows its look at the moment it is
    // called. It samples the same spot as was used for the "添加" button.
    auto fill = [&] { return update->grab().toImage().pixel(3, update->height() / 2); };
    EXPECT_EQ(blue, fill()) << "as the window opens";
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(update, &enter);
    const QImage hovered = update->grab().toImage();
    // Here the pixel is taken at x = 0, on the outermost column where a frame would be drawn, and
    // not 3 pixels in as for the fill.
    EXPECT_NE(ground, hovered.pixel(0, update->height() / 2)) << "a frame under the pointer";
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(update, &leave);
    EXPECT_EQ(blue, fill()) << "after the pointer left";
    guitest::SaveShot(page, "confpage-update-button");
    delete page;
}

}  // namespace settingscentretest
