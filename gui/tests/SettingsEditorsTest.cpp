// The gateway editor and the protected-network dialog: ports chosen by the
// protocol, the address clean-up and checks, the option bits, the option
// rows, and the network address made from the prefix length.
#include <gtest/gtest.h>

#include <functional>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "LoginRig.h"
#include "gatewayconf.h"
#include "gatewayconfform.h"
#include "ipsecnetconf.h"

namespace settingseditorstest {

// Holds the arguments of the GateWayConf constructor in its own order, without the final parent
// pointer. Cases fill it by position and let the tail default, so EditorArgs{"n", "x", 443} still
// means SSL, no one-key login and three "off" texts. Reordering the fields would silently shift
// the values in the case table.
struct EditorArgs {
    QString alias, address;
    unsigned port = 443;
    QString protocol = QStringLiteral("SSL");
    bool oneKey = false;
    QString https = QStringLiteral("off"), third = QStringLiteral("off"), sub = QStringLiteral("off");
};

TEST(SettingsEditors, GatewayEditorPortsFollowTheProtocol)
{
    GateWayConf dialog(QString(), QString(), 443, QStringLiteral("SSL"), false, QStringLiteral("off"),
                       QStringLiteral("off"), QStringLiteral("off"), nullptr);
    Ui_GateWayConf* ui = dialog.form();
    EXPECT_TRUE(ui->sslButton->isChecked());
    EXPECT_EQ(QStringLiteral("443"), ui->portEdit->text());
    const struct {
        QPushButton* button;
        const char* port;
    } steps[] = {{ui->uasButton, "80"}, {ui->ipsecButton, "4500"}, {ui->sslButton, "443"}};
    for (const auto& s : steps) {
        // A port that belongs to no protocol is put in first, so a click that leaves the field
        // alone fails the check. It also shows that a port typed by the user is overwritten when
        // the protocol changes.
        ui->portEdit->setText(QStringLiteral("1234"));
        s.button->click();
        EXPECT_EQ(QLatin1String(s.port), ui->portEdit->text()) << s.button->text().toStdString();
    }
    // The box was built as "off" and the last step left 443 in the field. The first click turns
    // HTTPS on and keeps 443; the second turns it off and gives 80, although SSL was the last
    // protocol clicked.
    ui->HttpsCheckBox->click();
    EXPECT_EQ(QStringLiteral("443"), ui->portEdit->text());
    ui->HttpsCheckBox->click();
    EXPECT_EQ(QStringLiteral("80"), ui->portEdit->text());
}

TEST(SettingsEditors, GatewayEditorOptionRowsAndHeight)
{
    GateWayConf dialog(QString(), QString(), 443, QStringLiteral("SSL"), false, QStringLiteral("off"),
                       QStringLiteral("off"), QStringLiteral("off"), nullptr);
    dialog.setTittle(QStringLiteral("编辑认证服务器"));
    Ui_GateWayConf* ui = dialog.form();
    dialog.show();
    // The baseline for the later height checks, so it has to be read after show() and before any
    // button is clicked.
    const int collapsed = dialog.height();
    EXPECT_TRUE(ui->HttpsCheckBox->isHidden() && ui->defaultCheckBox->isHidden());
    guitest::SaveShot(&dialog, "gatewayconf-collapsed");
    ui->uasButton->click();
    EXPECT_TRUE(ui->HttpsCheckBox->isHidden()) << "collapsed: UAS shows no HTTPS row yet";
    ui->advButton->click();
    // Each visible option row adds its own height plus 10 pixels. With a row height of 20, UAS
    // grows the dialog by 3 * 30 = 90 and SSL, which has no HTTPS row, by 60.
    const int step = ui->defaultCheckBox->height() + 10;
    EXPECT_EQ(collapsed + 3 * step, dialog.height());
    EXPECT_FALSE(ui->HttpsCheckBox->isHidden());
    EXPECT_TRUE(ui->thirdAuthCheckBox->isHidden()) << "the external-authentication row is never shown";
    guitest::SaveShot(&dialog, "gatewayconf-expanded");
    ui->sslButton->click();
    EXPECT_TRUE(ui->HttpsCheckBox->isHidden());
    EXPECT_EQ(collapsed + 2 * step, dialog.height());
    // Folding goes through a different button from the one that unfolded the rows, and must return
    // to exactly the starting height.
    ui->advOptionButton->click();
    EXPECT_EQ(collapsed, dialog.height());
}

TEST(SettingsEditors, GatewayEditorConfirmation)
{
    const struct {
        const char* name;
        EditorArgs args;
        // Runs on the finished dialog, so it stands for what the user edits after the constructor
        // has filled the fields.
        std::function<void(Ui_GateWayConf*)> input;
        const char* refusal;  // nullptr: accepted
        // These values, the flags and the port are compared only for accepted cases; refused rows
        // leave them empty or zero.
        QString address, alias, protocol;
        quint32 flags;
        quint16 port;
    } cases[] = {
        {"blanks removed", EditorArgs{}, [](Ui_GateWayConf* ui) { ui->addrEdit->setText(QStringLiteral(" 10.0. 0.1 ")); },
         nullptr, "10.0.0.1", "10.0.0.1", "SSL", 0, 443},
        {"blank inside a name", EditorArgs{"n", "x", 443}, [](Ui_GateWayConf* ui) { ui->addrEdit->setText(QStringLiteral("a b.example")); },
         nullptr, "ab.example", "n", "SSL", 0, 443},
        {"port 0", EditorArgs{"n", "10.0.0.1", 0}, [](Ui_GateWayConf*) {}, "服务器端口不能为空，请输入端口!", "", "", "", 0, 0},
        {"port empty", EditorArgs{"n", "10.0.0.1", 443}, [](Ui_GateWayConf* ui) { ui->portEdit->clear(); },
         "服务器端口不能为空，请输入端口!", "", "", "", 0, 0},
        {"address empty", EditorArgs{}, [](Ui_GateWayConf*) {}, "服务器地址不能为空，请输入地址!", "", "", "", 0, 0},
        {"octet too large", EditorArgs{"n", "999.1.1.1"}, [](Ui_GateWayConf*) {}, "输入IP地址格式不正确，请检查!", "", "", "", 0, 0},
        {"name with a leading hyphen", EditorArgs{"n", "-gw.example"}, [](Ui_GateWayConf*) {},
         "输入IP地址格式不正确，请检查!", "", "", "", 0, 0},
        {"protocol empty", EditorArgs{"n", "10.0.0.1", 443, QString()}, [](Ui_GateWayConf*) {}, "请选择协议类型!", "", "", "", 0, 0},
        {"unknown protocol kept", EditorArgs{"n", "10.0.0.1", 443, QStringLiteral("L2TP")}, [](Ui_GateWayConf*) {},
         nullptr, "10.0.0.1", "n", "L2TP", 0, 443},
        {"hidden external authentication kept",
         EditorArgs{"n", "10.0.0.1", 80, QStringLiteral("UAS"), true, "on", "on", "off"}, [](Ui_GateWayConf*) {}, nullptr,
         "10.0.0.1", "n", "UAS", SVR_FLAG_ONEKEYLOGIN | SVR_FLAG_HTTPS | SVR_FLAG_THIRDAUTH, 80},
        {"texts other than on are off", EditorArgs{"n", "10.0.0.1", 443, QStringLiteral("SSL"), false, "ON", "On", "on"},
         [](Ui_GateWayConf*) {}, nullptr, "10.0.0.1", "n", "SSL", SVR_FLAG_SUBGW, 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EditorArgs& a = c.args;
        GateWayConf dialog(a.alias, a.address, a.port, a.protocol, a.oneKey, a.https, a.third, a.sub, nullptr);
        c.input(dialog.form());
        // The slot is called by its name as text, so renaming it still compiles and shows up only
        // as failing cases here. The call is direct within one thread, so the result is ready on
        // the next line.
        QMetaObject::invokeMethod(&dialog, "on_serverOkButton_clicked");
        if (c.refusal) {
            EXPECT_EQ(QStringList{QString::fromUtf8(c.refusal)}, guitest::TipTexts());
            EXPECT_EQ(0, dialog.result());
            // An open tip would be counted in the next case, which expects either no tip or
            // exactly one.
            guitest::CloseLoginTips();
            continue;
        }
        EXPECT_TRUE(guitest::TipTexts().isEmpty());
        // Stops the whole test on a refusal, since the server item below is meaningful only after
        // acceptance.
        ASSERT_EQ(1, dialog.result());
        const ServerItem& item = dialog.server();
        EXPECT_EQ(c.address, dialog.form()->addrEdit->text());
        // An empty alias is replaced by the address after clean-up, in both the item and the
        // field.
        EXPECT_EQ(c.alias, item.alias);
        EXPECT_EQ(c.alias, dialog.form()->aliasEdit->text());
        EXPECT_EQ(c.protocol, item.protocol);
        // Only the exact text "on" sets a bit. With "ON", "On" and "on" for the three options,
        // just SVR_FLAG_SUBGW remains.
        EXPECT_EQ(c.flags, item.flags);
        // Must hold before first() is called, which is not allowed on an empty list.
        ASSERT_EQ(1, item.addrList.size());
        EXPECT_EQ(c.address, item.addrList.first().ip);
        EXPECT_EQ(c.port, item.addrList.first().port);
    }
}

TEST(SettingsEditors, ProtectedNetworkDialog)
{
    const struct {
        const char* name;
        QString opened;
        const char* typedAddress;  // nullptr: as opened
        const char* prefix;        // nullptr: prefix field not edited
        bool addressAfterPrefix;   // the address typed after the prefix was finished
        QString shownAddress;      // after the prefix field was finished
        const char* refusal;
        QString result;
    } cases[] = {
        {"opened split", "10.1.2.3/16", nullptr, "16", false, "10.1.0.0", nullptr, "10.1.0.0/16"},
        {"prefix 25", "192.168.1.200/25", nullptr, "25", false, "192.168.1.128", nullptr, "192.168.1.128/25"},
        {"prefix 0", "172.16.5.4/8", nullptr, "0", false, "0.0.0.0", nullptr, "0.0.0.0/0"},
        {"prefix 32", "172.16.5.4/8", nullptr, "32", false, "172.16.5.4", nullptr, "172.16.5.4/32"},
        {"unfinished address", QString(), "10.1", "24", false, "10.1.0.0", nullptr, "10.1.0.0/24"},
        {"typed after the prefix", "10.1.0.0/16", "10.1.2.3", "16", true, "10.1.0.0", nullptr, "10.1.2.3/16"},
        {"no slash", "10.7.0.0", nullptr, nullptr, false, "10.7.0.0", "对端子网掩码位数不能为空，请输入掩码位数!", ""},
        {"empty", QString(), nullptr, nullptr, false, "", "对端子网地址不能为空，请输入地址!", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IPSecNetConf dialog(c.opened, nullptr);
        Ui_IPSecNetConf* ui = dialog.form();
        if (c.typedAddress && !c.addressAfterPrefix) {
            ui->addrEdit->setText(QLatin1String(c.typedAddress));
        }
        if (c.prefix) {
            ui->portEdit->setText(QLatin1String(c.prefix));
            // setText() does not emit editingFinished, so the slot that applies the prefix to the
            // address is called by hand.
            QMetaObject::invokeMethod(&dialog, "on_portEdit_editingFinished");
        }
        // The host bits are cleared: 200 is 11001000 in binary, and /25 keeps only its top bit,
        // giving 128. Prefix 0 clears all the bits and 32 none. Missing octets count as zeros at
        // the end, so "10.1" becomes 10.1.0.0.
        EXPECT_EQ(c.shownAddress, ui->addrEdit->text());
        if (c.typedAddress && c.addressAfterPrefix) {
            ui->addrEdit->setText(QLatin1String(c.typedAddress));
        }
        QMetaObject::invokeMethod(&dialog, "on_serverOkButton_clicked");
        if (c.refusal) {
            // With both fields empty only the address message appears, so the address is checked
            // before the prefix.
            EXPECT_EQ(QStringList{QString::fromUtf8(c.refusal)}, guitest::TipTexts());
            EXPECT_EQ(0, dialog.result());
            guitest::CloseLoginTips();
            continue;
        }
        ASSERT_EQ(1, dialog.result());
        EXPECT_EQ(c.result, dialog.resultText());
    }
    // Nothing is checked from here on; the dialog is shown just to save its picture.
    IPSecNetConf shot(QStringLiteral("192.168.10.0/24"), nullptr);
    shot.setTittle(QStringLiteral("添加对端保护子网"));
    shot.show();
    guitest::SaveShot(&shot, "ipsecnetconf");
}

}  // namespace settingseditorstest
