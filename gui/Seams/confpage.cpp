/*
 * Keeps both constructor values; closing deletes the window, so create it with new.
 */
#include "confpage.h"

ConfPage::ConfPage(int loginState, int workMode, QWidget* parent)
    : QWidget(parent), m_loginState(loginState), m_workMode(workMode)
{
    setObjectName(QStringLiteral("ConfPage"));
    setAttribute(Qt::WA_DeleteOnClose);
}
