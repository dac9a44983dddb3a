// The eight kinds of file rows of the window. The value is also the index of the selected
// file in the settings store.
#pragma once

#include <QMetaType>
#include <QVector>

enum class FileType : int {
    Cfg = 0,
    BinNormal = 1,
    BinGolden = 2,
    Iso = 3,
    Img = 4,
    Preload = 5,
    LedBin = 6,
    CustomCall = 7,
};

constexpr int kFileTypeCount = 8;

Q_DECLARE_METATYPE(FileType)
Q_DECLARE_METATYPE(QVector<FileType>)

// Registers "FileType" and "QVector<FileType>" for queued signals; safe to call again.
void register_filetype_metatypes();
