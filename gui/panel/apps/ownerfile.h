// Files of the user's data folder are the user's alone.
#ifndef OWNERFILE_H
#define OWNERFILE_H

#include <QString>

void restrictToOwner(const QString& path);

#endif
