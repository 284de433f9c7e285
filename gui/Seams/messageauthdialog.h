// Stand-in of the SMS code dialog: the receiver's third subscriber.
#ifndef MESSAGEAUTHDIALOG_H
#define MESSAGEAUTHDIALOG_H

#include <QObject>

#include "event.h"

class MessageAuthDialog : public QObject {
    Q_OBJECT
public:
    static MessageAuthDialog* instance();

public slots:
    void onServiceStateChange(QString uid, Event event);
};

#endif
