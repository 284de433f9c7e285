// Stand-in of the SMS code dialog: the receiver's third subscriber, and the
// window the login window puts in front while a code is awaited.
#ifndef MESSAGEAUTHDIALOG_H
#define MESSAGEAUTHDIALOG_H

#include <QWidget>

#include "event.h"

class MessageAuthDialog : public QWidget {
    Q_OBJECT
public:
    static MessageAuthDialog* instance();
    void init();

    int m_inits = 0;

public slots:
    void onServiceStateChange(QString uid, Event event);

private:
    MessageAuthDialog();
};

#endif
