// Asks the service to let traffic to one address and port through its
// network restriction, or to stop letting it through. The GUI thread waits
// at most about a second; nothing is reported back.
#ifndef PASSEDNETRULE_H
#define PASSEDNETRULE_H

#include <QString>

void sendPassedNetRule(const QString& addr, int port, bool pass);

#endif
