#include "messageauthdialog.h"

MessageAuthDialog* MessageAuthDialog::instance()
{
    static MessageAuthDialog* one = new MessageAuthDialog;
    return one;
}

void MessageAuthDialog::onServiceStateChange(QString /*uid*/, Event /*event*/) {}
