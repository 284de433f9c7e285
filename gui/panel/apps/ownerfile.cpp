/*
 * Limits an existing file to reading and writing by its owner; a missing path is left alone.
 */
#include "ownerfile.h"

#include <QFile>

void restrictToOwner(const QString& path)
{
    if (QFile::exists(path)) {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}
