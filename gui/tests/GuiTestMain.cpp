// Test entry: a widget application on the offscreen platform (unless the
// run names another, such as xcb under Xvfb), then the test framework.
#include <gtest/gtest.h>

#include <QApplication>

#include "fontsubstitution.h"

namespace {

QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform warns on every opacity step of a toast's fade.
void QuietOpacity(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.contains(QStringLiteral("does not support setting window opacity"))) {
        return;
    }
    g_defaultHandler(type, context, text);
}

}  // namespace

int main(int argc, char** argv)
{
    g_defaultHandler = qInstallMessageHandler(QuietOpacity);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    installFontSubstitutions();
    app.setStyleSheet(loadStyleSheet());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
