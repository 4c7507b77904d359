#pragma once

#include <QList>
#include <QString>
#include <QUrl>

// Where the upload picker opens: the folder of the files last chosen for upload while it still
// exists, else the home folder; never the folder the program was started in. Kept in the
// preferences under "Ferrolink.uploadFolder". Main thread only.
namespace UploadFolder {

QString preferenceKey();

// The folder to open the picker in.
QString start();

// Remembers the folder of the first local file of a choice; a choice of none changes nothing.
void remember(const QList<QUrl> &chosen);

} // namespace UploadFolder
