#include "filetype.h"

void register_filetype_metatypes()
{
    qRegisterMetaType<FileType>("FileType");
    qRegisterMetaType<QVector<FileType>>("QVector<FileType>");
}
