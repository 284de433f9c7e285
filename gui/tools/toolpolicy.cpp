// Page 1 of the tools dialog: the access policies of the logged-in
// gateways, listed and searched.
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>

#include "configfile.h"
#include "policyinfo.h"
#include "quillgatelog.h"
#include "settingsstyle.h"
#include "tooldialog.h"
#include "tooldialogform.h"

// Tags each log line of this page with its source file name, so callers pass only a level and a
// text.
#define POLICYLOG(level, text) QGLOG(level, "toolpolicy.cpp", text)

namespace {

// The header labels, the width array and the cell texts in addPolicyTable all follow this count
// and one shared column order. A new column needs an entry in each of them, and the last index is
// treated specially as the stretching server column.
const int kColumns = 9;

// Builds the style for one scroll bar orientation. QString::arg replaces every %1 at once, so
// "vertical" or "horizontal" fills all four selectors. The arrow buttons get zero size, which
// leaves a thin bar with just its handle.
QString ScrollStyle(const char* direction)
{
    return QStringLiteral("QScrollBar:%1{background:rgb(244,245,251);width:6px;height:6px;border-radius:3px;}"
                          "QScrollBar::handle:%1{background:rgb(188,196,208);border-radius:3px;}"
                          "QScrollBar::add-line:%1,QScrollBar::sub-line:%1{width:0px;height:0px;}")
        .arg(QLatin1String(direction));
}

}  // namespace

// A missing or non-numeric field arrives here as 0 and so gets the default text, as does any value
// outside 1 to 4. The text is both shown and made part of the search key, so rewording it changes
// what a search finds.
QString PolicyProxyTypeText(int value)
{
    switch (value) {
    case 1: return QStringLiteral("代理模式");
    case 2: return QStringLiteral("SSL");
    case 3: return QStringLiteral("隧道模式");
    case 4: return QStringLiteral("IPSEC");
    default: return QStringLiteral("反向代理");
    }
}

// The values 1, 6 and 17 are the standard IP protocol numbers. A missing field arrives as 0 and
// takes the default text.
QString PolicyProtocolText(int value)
{
    switch (value) {
    case 1: return QStringLiteral("ICMP");
    case 6: return QStringLiteral("TCP");
    case 17: return QStringLiteral("UDP");
    case 255: return QStringLiteral("IP");
    default: return QStringLiteral("UNKOWN");
    }
}

// Prepares the empty table and the search row. It adds no rows: those come from dealGetPolicyResp
// and the search, both through addPolicyTable.
void ToolDialog::initPolicyItem()
{
    QTableWidget* table = ui->policyTableWidget;
    table->setRowCount(0);
    table->setColumnCount(kColumns);
    table->setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("IP地址"), QStringLiteral("子网掩码"),
                                      QStringLiteral("开始端口"), QStringLiteral("结束端口"),
                                      QStringLiteral("映射端口"), QStringLiteral("代理类型"), QStringLiteral("协议"),
                                      QStringLiteral("认证服务器")});
    // The columns fit the window's table: the gateway column takes what is
    // left, so nothing ends past the window's edge.
    const int widths[kColumns] = {60, 92, 96, 72, 72, 72, 72, 72, 92};
    for (int col = 0; col < kColumns; ++col) {
        table->setColumnWidth(col, widths[col]);
        // The first column grows with its longest name and the last takes the remaining width, so
        // the widths set for these two are only starting values. The seven between stay fixed and
        // take 548 pixels together.
        const QHeaderView::ResizeMode mode = col == 0               ? QHeaderView::ResizeToContents
                                             : col == kColumns - 1 ? QHeaderView::Stretch
                                                                   : QHeaderView::Fixed;
        table->horizontalHeader()->setSectionResizeMode(col, mode);
    }
    table->verticalHeader()->setVisible(false);
    // The table takes ownership of the bars it is given, so neither needs deleting here.
    auto* vertical = new QScrollBar(Qt::Vertical, table);
    vertical->setStyleSheet(ScrollStyle("vertical"));
    auto* horizontal = new QScrollBar(Qt::Horizontal, table);
    horizontal->setStyleSheet(ScrollStyle("horizontal"));
    table->setVerticalScrollBar(vertical);
    table->setHorizontalScrollBar(horizontal);
    table->horizontalHeader()->setFixedHeight(30);
    table->horizontalHeader()->setStyleSheet(
        QStringLiteral("QHeaderView::section{background:rgba(233,240,252,0.5);border:none;margin:0px;"
                       "font-family:FZLanTingHei-R-GBK;color:#2e3e59;font-size:14px;font-weight:bold;}"));
    table->setFocusPolicy(Qt::NoFocus);
    table->setFrameShape(QFrame::NoFrame);
    table->setShowGrid(false);
    // With the grid switched off, the bottom border of each cell is what separates the rows.
    table->setStyleSheet(QStringLiteral("QTableWidget::Item{border:0px solid rgba(232,232,232,1);border-bottom:1px "
                                        "solid rgba(232,232,232,1);background-color:#FFFFFF}"));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui->searchPolicyButton->setStyleSheet(
        QStringLiteral("QPushButton {border: 0px;border-image: url(:/res/tool/search_logo.png),0,0,0,rounded;}"));
    ui->policyLineEdit->setPlaceholderText(QStringLiteral("搜索关键字"));
    ui->policyCountLabel->setStyleSheet(QStringLiteral("border:none;color:#2e3e59;"));
    ui->policyCountLabel->setFont(settingsstyle::Font(11, 63));
}

// Turns the reply into m_policyList and then into table rows. Rows are appended to what the table
// already holds, so it must be empty beforehand; on_stackedWidget_currentChanged clears it before
// sending the request.
void ToolDialog::dealGetPolicyResp(TcpResp& resp)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(resp.buf.toUtf8(), &error);
    if (doc.isEmpty() || error.error != QJsonParseError::NoError) {
        POLICYLOG(QG_LOG_ERROR, QStringLiteral("json error."));
        return;
    }
    const QJsonObject root = doc.object();
    // A reply without errCode reads as 0 and counts as success. Returning before the clear keeps
    // the former list and count when the gateway reports an error.
    if (root.value(QLatin1String("errCode")).toInt(0) != 0) {
        return;
    }
    m_policyList.clear();
    ConfigFile* conf = ConfigFile::instance();
    for (const QJsonValue& server : root.value(QLatin1String("data")).toArray()) {
        const QJsonObject s = server.toObject();
        QString svrId = s.value(QLatin1String("svrID")).toString();
        // The alias is looked up once per server and copied into each of its policies, because the
        // rows are later built from the flat list alone.
        const QString svrName = conf->getServerAliasByServerUid(svrId);
        for (const QJsonValue& entry : s.value(QLatin1String("appPolicyList")).toArray()) {
            const QJsonObject p = entry.toObject();
            auto text = [&p](const char* key) { return p.value(QLatin1String(key)).toString(); };
            // Going through QVariant accepts a port written as a number or as a string, so 8443
            // and "8443" give the same result. A missing port becomes 0, and the cast keeps only
            // the low 16 bits, so 65537 would become 1.
            auto port = [&p](const char* key) { return quint16(p.value(QLatin1String(key)).toVariant().toLongLong()); };
            PolicyInfo info;
            info.transProtocol = PolicyProxyTypeText(p.value(QLatin1String("transProtocol")).toInt(0));
            info.protocol = PolicyProtocolText(p.value(QLatin1String("protocol")).toInt(0));
            info.svrName = svrName;
            info.id = text("id");
            info.name = text("name");
            info.destNet = text("destNet");
            info.destMask = text("destMask");
            info.startPort = port("startPort");
            info.endPort = port("endPort");
            info.localProxyPort = port("localProxyPort");
            // Joins the nine shown values in column order, so one substring test covers the whole
            // row: ports 80 and 443 appear as "80_443". Passing all values in a single arg call
            // keeps a "%1" inside a policy name from being replaced by a later value.
            info.searchKey = QStringLiteral("%1_%2_%3_%4_%5_%6_%7_%8_%9")
                                 .arg(info.name, info.destNet, info.destMask, QString::number(info.startPort),
                                      QString::number(info.endPort), QString::number(info.localProxyPort),
                                      info.transProtocol, info.protocol, info.svrName);
            m_policyList.append(info);
        }
    }
    // Repainting is held back while the rows go in, so a long list is drawn once at the end.
    ui->policyTableWidget->setUpdatesEnabled(false);
    for (const PolicyInfo& info : m_policyList) {
        addPolicyTable(info);
    }
    ui->policyTableWidget->setUpdatesEnabled(true);
    // Counts the whole list; a search narrows the rows but leaves this number alone.
    ui->policyCountLabel->setText(QStringLiteral("当前策略数：%1").arg(m_policyList.size()));
}

void ToolDialog::addPolicyTable(const PolicyInfo& policy)
{
    QTableWidget* table = ui->policyTableWidget;
    const int row = table->rowCount();
    table->insertRow(row);
    table->setRowHeight(row, 30);
    // The order must match the header labels set in initPolicyItem.
    const QString texts[kColumns] = {policy.name,
                                     policy.destNet,
                                     policy.destMask,
                                     QStringLiteral("%1").arg(policy.startPort),
                                     QStringLiteral("%1").arg(policy.endPort),
                                     QStringLiteral("%1").arg(policy.localProxyPort),
                                     policy.transProtocol,
                                     policy.protocol,
                                     policy.svrName};
    const QFont font = settingsstyle::Font(10, 57);
    for (int col = 0; col < kColumns; ++col) {
        auto* item = new QTableWidgetItem(texts[col]);
        // The name and the server alias keep the default alignment; the columns between them are
        // centred.
        if (col > 0 && col < kColumns - 1) {
            item->setTextAlignment(Qt::AlignCenter);
        }
        item->setFont(font);
        // Each cell carries the policy id, so the policy can be identified from whichever cell is
        // at hand.
        item->setData(Qt::UserRole, policy.id);
        table->setItem(row, col, item);
    }
}

// Filters the list already in memory, without a new request. An empty field brings all policies
// back, and case is ignored, so "tcp" finds rows showing "TCP".
void ToolDialog::on_searchPolicyButton_clicked()
{
    const QString text = ui->policyLineEdit->text();
    QTableWidget* table = ui->policyTableWidget;
    table->setUpdatesEnabled(false);
    table->setRowCount(0);
    for (const PolicyInfo& info : m_policyList) {
        if (text.isEmpty() || info.searchKey.contains(text, Qt::CaseInsensitive)) {
            addPolicyTable(info);
        }
    }
    table->setUpdatesEnabled(true);
}

void ToolDialog::on_stackedWidget_currentChanged(int index)
{
    if (index == 1) {
        // The old rows go before the request because the reply handler only appends; otherwise
        // each visit to the page would add the policies again. Until the reply comes the table
        // stays empty, while m_policyList still holds the former policies.
        ui->policyTableWidget->setRowCount(0);
        sendAction(QJsonObject{{"action", "UIGetPolicys"}, {"svrid", ""}});
    } else if (index == 3) {
        // Only a notice: the page is shown whichever engine is configured.
        if (ConfigFile::instance()->m_conf->engineSelect != QLatin1String("Tvn234SKFEngine")) {
            notify(QStringLiteral("当前引擎非国密SKF引擎，不支持离线制证功能。"), 2);
        }
    }
}
