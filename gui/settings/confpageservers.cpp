// The gateway table of the settings centre and the working gateway list
// that its add, edit and delete actions change.
#include <algorithm>

#include <QColor>
#include <QPushButton>
#include <QTableWidget>
#include <QUuid>
#include <QVBoxLayout>

#include "ownedmodal.h"
#include "confpage.h"
#include "confpageform.h"
#include "settingsstyle.h"
#include "uiroutes.h"

namespace {

// Five columns are visible; the last three are hidden and carry the flags that have no visible
// column of their own.
const int kColumns = 8;
const int kRowHeight = 25;
const int kShownRows = 5;
const char kEditorTitle[] = "编辑认证服务器";

// rowServer reads these texts back by comparing with "on", so both places have to change together.
QString OnOff(quint32 flags, quint32 bit)
{
    return (flags & bit) ? QStringLiteral("on") : QStringLiteral("off");
}

}  // namespace

// Needs the form to be set up, as the table goes into serverLayout. Until this has run, addServer
// returns without doing anything.
void ConfPage::buildServerTable(int loginState)
{
    m_serverTable = new QTableWidget(1, kColumns, this);
    m_serverTable->setObjectName(QStringLiteral("serverTable"));
    m_serverTable->setFixedSize(480, 40);
    // The widths add up to 480, the fixed width of the table. The height of 40 is provisional and
    // is replaced by fitServerTableHeight.
    const int widths[] = {130, 130, 70, 70, 80};
    for (int col = 0; col < 5; ++col) {
        m_serverTable->setColumnWidth(col, widths[col]);
    }
    for (int col = 5; col < kColumns; ++col) {
        m_serverTable->setColumnHidden(col, true);
    }
    settingsstyle::SetTitleRow(m_serverTable,
                               {QStringLiteral("名称"), QStringLiteral("地址"), QStringLiteral("端口"),
                                QStringLiteral("协议"), QStringLiteral("一键登录")},
                               Qt::AlignCenter);
    settingsstyle::SetupTable(m_serverTable,
                              QStringLiteral("QTableWidget{color: #2e3e59;background-color:rgb(255,255,255);"
                                             "selection-background-color:#e9f0fc;selection-color:#2e3e59;}"));
    m_serverTable->setFont(settingsstyle::Font(9, 50));
    // Editing by double click is connected only for login state 0.
    if (loginState == 0) {
        connect(m_serverTable, &QTableWidget::itemDoubleClicked, this, &ConfPage::on_tableDoubleClicked);
    }
    m_addSvrBtn = settingsstyle::TableButton(this, QStringLiteral("添加"), false);
    m_editSvrBtn = settingsstyle::TableButton(this, QStringLiteral("编辑"), false);
    m_delSvrBtn = settingsstyle::TableButton(this, QStringLiteral("删除"), true);
    connect(m_addSvrBtn, &QPushButton::clicked, this, &ConfPage::on_clickedAddServer);
    connect(m_editSvrBtn, &QPushButton::clicked, this, &ConfPage::on_clickedEditServer);
    connect(m_delSvrBtn, &QPushButton::clicked, this, &ConfPage::on_clickedDelServer);
    settingsstyle::PlaceTable(ui->serverLayout, m_serverTable, {m_addSvrBtn, m_editSvrBtn, m_delSvrBtn});
}

// Adds one row for each address of the gateway; a gateway without addresses gets no row at all.
void ConfPage::addServer(const ServerItem& item)
{
    if (!m_serverTable || item.addrList.isEmpty()) {
        return;
    }
    // Remembered before rows are inserted, because the merged cells below start at this row.
    const int first = m_serverTable->rowCount();
    // Added or changed here but not yet taken by the service: marked until
    // a save goes through, also after a failed one.
    const bool unsaved = !isSavedServer(item);
    for (const NetAddr& addr : item.addrList) {
        const int r = m_serverTable->rowCount();
        m_serverTable->insertRow(r);
        m_serverTable->setRowHeight(r, kRowHeight);
        const QString texts[kColumns] = {item.alias,
                                         addr.ip,
                                         QStringLiteral("%1").arg(addr.port),
                                         item.protocol,
                                         (item.flags & SVR_FLAG_ONEKEYLOGIN) ? QStringLiteral("是") : QStringLiteral("否"),
                                         OnOff(item.flags, SVR_FLAG_HTTPS),
                                         OnOff(item.flags, SVR_FLAG_THIRDAUTH),
                                         OnOff(item.flags, SVR_FLAG_SUBGW)};
        for (int col = 0; col < kColumns; ++col) {
            auto* cell = new QTableWidgetItem(texts[col]);
            cell->setTextAlignment(col < 2 ? (Qt::AlignLeft | Qt::AlignVCenter) : Qt::AlignCenter);
            // The id goes on each cell. Lookups read it from column 1, which is how a row is
            // traced back to its gateway.
            cell->setData(Qt::UserRole, item.svr_id);
            if (unsaved) {
                cell->setForeground(QColor(0xF8, 0x69, 0x42));
                cell->setToolTip(QStringLiteral("未保存"));
            }
            m_serverTable->setItem(r, col, cell);
        }
    }
    const int n = item.addrList.size();
    // Name, protocol and one-key login belong to the whole gateway, so their cells are merged,
    // while address and port stay separate. With three addresses starting at row 4, columns 0, 3
    // and 4 span rows 4 to 6.
    if (n > 1) {
        for (int col : {0, 3, 4}) {
            m_serverTable->setSpan(first, col, n, 1);
        }
    }
    fitServerTableHeight();
}

void ConfPage::fitServerTableHeight()
{
    // The title row and up to five address rows, whole: no scroll bar for
    // what fits, and none sideways.
    int height = 2 * m_serverTable->frameWidth();
    // With seven address rows, the title and the first five are added up and the other two are
    // reached by scrolling. With two address rows, three rows are added up.
    for (int row = 0; row < std::min(m_serverTable->rowCount(), 1 + kShownRows); ++row) {
        height += m_serverTable->rowHeight(row);
    }
    m_serverTable->setFixedHeight(height);
    m_serverTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void ConfPage::updateTable()
{
    // Old merges go first, so that they cannot cover rows of the rebuilt table. Row count 1 keeps
    // the title and deletes all other cells; item pointers taken earlier are invalid after this.
    m_serverTable->clearSpans();
    m_serverTable->setRowCount(1);
    for (const ServerItem& item : m_svrList) {
        addServer(item);
    }
    // Needed for an empty list, where addServer is not called and the height would stay as it was.
    fitServerTableHeight();
}

// The gateway a row shows (every row of a gateway holds all its cells, also
// those a merged cell covers).
ServerItem ConfPage::rowServer(int row) const
{
    auto text = [this, row](int col) {
        const QTableWidgetItem* cell = m_serverTable->item(row, col);
        return cell ? cell->text() : QString();
    };
    // The result describes one row: its address goes into selIp and selPort, and addrList is left
    // empty. It must not be put into m_svrList as it is.
    ServerItem item;
    const QTableWidgetItem* id = m_serverTable->item(row, 1);
    item.svr_id = id ? id->data(Qt::UserRole).toString() : QString();
    item.alias = text(0);
    item.selIp = text(1);
    item.selPort = text(2).toUShort();
    item.protocol = text(3);
    if (text(4) == QStringLiteral("是")) {
        item.flags |= SVR_FLAG_ONEKEYLOGIN;
    }
    const std::pair<int, quint32> bits[] = {{5, SVR_FLAG_HTTPS}, {6, SVR_FLAG_THIRDAUTH}, {7, SVR_FLAG_SUBGW}};
    for (const auto& b : bits) {
        if (text(b.first) == QLatin1String("on")) {
            item.flags |= b.second;
        }
    }
    return item;
}

// Position of a row among the rows of its gateway.
int ConfPage::addressIndexOfRow(int row) const
{
    const QTableWidgetItem* cell = m_serverTable->item(row, 1);
    const QString id = cell ? cell->data(Qt::UserRole).toString() : QString();
    int index = 0;
    // Counts upwards until the id changes or the title row is reached. For a gateway in rows 3 to
    // 5, row 5 gives 2 and row 3 gives 0. This relies on the rows of a gateway being adjacent, as
    // addServer inserts them.
    for (int r = row - 1; r >= 1; --r) {
        const QTableWidgetItem* above = m_serverTable->item(r, 1);
        if (!above || above->data(Qt::UserRole).toString() != id) {
            break;
        }
        ++index;
    }
    return index;
}

// Returns true when the gateway may be stored, and false after warning about the first problem
// found, which is the reverse of what the name suggests.
bool ConfPage::isServerConflict(const ServerItem& item)
{
    const QString port = QStringLiteral("%1").arg(item.selPort);
    for (int row = 1; row < m_serverTable->rowCount(); ++row) {
        const ServerItem shown = rowServer(row);
        if (shown.svr_id == item.svr_id) {
            if (shown.alias == item.alias && shown.selIp == item.selIp && QString::number(shown.selPort) == port &&
                shown.protocol == item.protocol && shown.flags == item.flags) {
                warn(QStringLiteral("服务器配置与修改前一致, 请确认!"));
                return false;
            }
            // Rows of the same gateway skip the checks below; otherwise an edit that keeps the
            // name would collide with itself.
            continue;
        }
        if (shown.alias == item.alias) {
            warn(QStringLiteral("列表中名称已经使用, 请确认!"));
            return false;
        }
        if (shown.selIp == item.selIp && QString::number(shown.selPort) == port) {
            warn(QStringLiteral("列表中服务器地址与端口已存在, 请确认!"));
            return false;
        }
    }
    return true;
}

// Only work mode 0 allows changes to the list. True means that the user has been told and the
// caller must stop.
bool ConfPage::refuseInWorkMode(const QString& text)
{
    if (m_workMode == 0) {
        return false;
    }
    warn(text);
    return true;
}

void ConfPage::on_clickedAddServer()
{
    if (refuseInWorkMode(QStringLiteral("当前模式为封闭/增强模式，不支持添加网关服务器。"))) {
        return;
    }
    ServerItem blank;
    blank.selPort = 443;
    blank.protocol = QStringLiteral("SSL");
    ServerItem item;
    if (!editGateway(this, QString::fromUtf8(kEditorTitle), blank, item)) {
        return;
    }
    if (!isServerConflict(item)) {
        return;
    }
    // The text form of a UUID has 38 characters; without braces and hyphens 32 hex digits remain.
    // The id must be set before addServer, which copies it into the cells.
    item.svr_id = QUuid::createUuid().toString().remove(QLatin1Char('{')).remove(QLatin1Char('}')).remove(
        QLatin1Char('-'));
    addServer(item);
    // The service learns of the new gateway only when the window is closed and this list is
    // compared with the model.
    m_svrList.append(item);
}

void ConfPage::on_tableDoubleClicked(QTableWidgetItem* /*item*/)
{
    on_clickedEditServer();
}

void ConfPage::on_clickedEditServer()
{
    if (refuseInWorkMode(QStringLiteral("当前模式为封闭/增强模式，不支持编辑网关服务器。"))) {
        return;
    }
    const int row = m_serverTable->currentRow();
    // currentRow is -1 when nothing is current, and 0 is the title row, so a double click on the
    // title ends here as well.
    if (row < 1 || row >= m_serverTable->rowCount()) {
        return;
    }
    const ServerItem shown = rowServer(row);
    ServerItem item;
    if (!editGateway(this, QString::fromUtf8(kEditorTitle), shown, item)) {
        return;
    }
    // Must come before the conflict check, which recognises the gateway's own rows by this id.
    item.svr_id = shown.svr_id;
    if (!isServerConflict(item)) {
        return;
    }
    // The address index is read from the table as it stands, so this has to happen before
    // updateTable rebuilds the rows.
    updateSvrByUuid(item.svr_id, item, addressIndexOfRow(row));
    updateTable();
}

// The edited address replaces only the one of the row it was edited from:
// the gateway's other addresses stay.
void ConfPage::updateSvrByUuid(const QString& id, const ServerItem& item, int addrIndex)
{
    for (ServerItem& svr : m_svrList) {
        if (svr.svr_id != id) {
            continue;
        }
        // Copied before svr is overwritten below. With addresses A, B, C and index 1 edited to X,
        // the result is A, X, C, while name, protocol and flags change for the whole gateway. If
        // the editor returns anything but one address, or the index does not fit, its list
        // replaces the old one.
        QList<NetAddr> addresses = svr.addrList;
        if (addrIndex >= 0 && addrIndex < addresses.size() && item.addrList.size() == 1) {
            addresses[addrIndex] = item.addrList.first();
        } else {
            addresses = item.addrList;
        }
        svr = item;
        svr.addrList = addresses;
        // The selected address follows the first in the list, whichever row was edited.
        if (!addresses.isEmpty()) {
            svr.selIp = addresses.first().ip;
            svr.selPort = addresses.first().port;
        }
    }
}

void ConfPage::deleteSvrByUuid(const QString& id)
{
    // Runs backwards, so a removal does not shift the entries still to be visited.
    for (int i = m_svrList.size() - 1; i >= 0; --i) {
        if (m_svrList.at(i).svr_id == id) {
            m_svrList.removeAt(i);
        }
    }
}

// Removes the whole gateway with all its addresses, not just the selected row.
void ConfPage::on_clickedDelServer()
{
    if (refuseInWorkMode(QStringLiteral("当前模式为封闭/增强模式，不支持删除网关服务器。"))) {
        return;
    }
    const int row = m_serverTable->currentRow();
    if (row < 1 || row >= m_serverTable->rowCount()) {
        warn(QStringLiteral("请选择需删除网关地址"));
        return;
    }
    // Held as a copy, because the cell it comes from is deleted with its row.
    const QString id = m_serverTable->item(row, 1)->data(Qt::UserRole).toString();
    int first = -1;
    int count = 0;
    for (int r = 1; r < m_serverTable->rowCount(); ++r) {
        const QTableWidgetItem* cell = m_serverTable->item(r, 1);
        if (cell && cell->data(Qt::UserRole).toString() == id) {
            first = first < 0 ? r : first;
            ++count;
        }
    }
    for (int i = 0; i < count; ++i) {
        // The index stays the same since the rows below move up after each removal: with first 2
        // and count 3, row 2 is removed three times. This also needs the gateway's rows to be
        // adjacent.
        m_serverTable->removeRow(first);
    }
    deleteSvrByUuid(id);
    fitServerTableHeight();
}
