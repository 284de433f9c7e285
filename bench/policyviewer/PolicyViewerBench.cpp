// Fills the tools dialog's policy table from a reply of 10,000 policies and
// runs searches over it; a plain loop makes the same case-insensitive match
// over the same records in the same run. Prints each time, the ratio to the
// reference, and whether a search refreshed the table within 200 ms (the
// aim). Without a platform named it draws offscreen, display or not.
#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTableWidget>

#include "servicecommands.h"
#include "tooldialog.h"
#include "tooldialogform.h"

namespace {

constexpr int kPolicies = 10000;
constexpr qint64 kAimMs = 200;

QJsonObject Policy(int i)
{
    return QJsonObject{{"id", QStringLiteral("pid%1").arg(i)},
                       {"name", QStringLiteral("app%1").arg(i)},
                       {"destNet", QStringLiteral("10.%1.%2.0").arg(i / 250).arg(i % 250)},
                       {"destMask", "255.255.255.0"},
                       {"startPort", 80 + i % 7},
                       {"endPort", 443},
                       {"localProxyPort", 20000 + i % 1000},
                       {"transProtocol", i % 5},
                       {"protocol", i % 3 == 0 ? 6 : 17}};
}

// The same match over the same records, with no table.
int ReferenceSearch(const QList<PolicyInfo>& list, const QString& text)
{
    int found = 0;
    for (const PolicyInfo& p : list) {
        if (text.isEmpty() || p.searchKey.contains(text, Qt::CaseInsensitive)) {
            ++found;
        }
    }
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QJsonArray list;
    for (int i = 0; i < kPolicies; ++i) {
        list.append(Policy(i));
    }
    TcpResp resp;
    resp.cmd = ServiceCmd::JSON_ACTION;
    resp.buf = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"action", "UIGetPolicys"},
                                  {"errCode", 0},
                                  {"data", QJsonArray{QJsonObject{{"svrID", "s1"}, {"appPolicyList", list}}}}})
            .toJson(QJsonDocument::Compact));

    ToolDialog dialog(nullptr);
    QElapsedTimer clock;
    clock.start();
    dialog.onRecvResponse(QStringLiteral("UIGetPolicys"), resp);
    const qint64 fillMs = clock.elapsed();
    std::printf("fill %d policies: %lld ms (%d rows)\n", kPolicies, static_cast<long long>(fillMs),
                dialog.form()->policyTableWidget->rowCount());

    bool withinAim = true;
    for (const char* text : {"tcp", "80_443", "app99", "", "no-such-policy"}) {
        dialog.form()->policyLineEdit->setText(QLatin1String(text));
        clock.restart();
        QMetaObject::invokeMethod(&dialog, "on_searchPolicyButton_clicked");
        QCoreApplication::processEvents();
        const qint64 viewerUs = clock.nsecsElapsed() / 1000;
        const int rows = dialog.form()->policyTableWidget->rowCount();
        clock.restart();
        const int found = ReferenceSearch(dialog.policies(), QLatin1String(text));
        const qint64 referenceUs = qMax<qint64>(1, clock.nsecsElapsed() / 1000);
        withinAim = withinAim && viewerUs / 1000 < kAimMs;
        std::printf("search \"%s\": viewer %lld us (%d rows), plain loop %lld us (%d), ratio %.1f, aim %s\n", text,
                    static_cast<long long>(viewerUs), rows, static_cast<long long>(referenceUs), found,
                    double(viewerUs) / double(referenceUs), viewerUs / 1000 < kAimMs ? "met" : "missed");
    }
    std::printf("every search within %lld ms: %s\n", static_cast<long long>(kAimMs), withinAim ? "yes" : "no");
    return 0;
}
