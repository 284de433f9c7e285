/*
 * Keeps one dialog for the whole program and counts init calls; state events are accepted without
 * any effect.
 */
#include "messageauthdialog.h"

MessageAuthDialog* MessageAuthDialog::instance()
{
    static MessageAuthDialog* one = new MessageAuthDialog;
    return one;
}

MessageAuthDialog::MessageAuthDialog()
{
    setObjectName(QStringLiteral("MessageAuthDialog"));
}

void MessageAuthDialog::init()
{
    ++m_inits;
}

void MessageAuthDialog::onServiceStateChange(QString /*uid*/, Event /*event*/) {}
