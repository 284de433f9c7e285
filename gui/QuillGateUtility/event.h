// A state change or message of the service, as the notification receiver
// hands it to the windows on the GUI thread.
#ifndef EVENT_H
#define EVENT_H

#include <QMetaType>
#include <QString>

struct Event {
    int event = 0;  // service event code; 200 message, 201 tooltip, 202 message box
    int status = -1;
    int type = 1;
    int msgBoxType = 0;
    QString msgId;
    QString title;
    QString info;
    QString svrIp;
};
Q_DECLARE_METATYPE(Event)

#endif
