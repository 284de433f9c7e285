// Asks the service to let traffic to one address and port through its
// network restriction, or to stop letting it through. The requests reach
// the service in the order they were made; the GUI thread does not wait
// and nothing is reported back.
#ifndef PASSEDNETRULE_H
#define PASSEDNETRULE_H

#include <QString>

void sendPassedNetRule(const QString& addr, int port, bool pass);

#endif
