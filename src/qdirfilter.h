// QDirFilter: fills the eight file rows of the window. Each row (FileType) lists a folder of
// its own, keeps only what suits the selected devices (a cfg named for their chip,
// firmware images that fit the chip and its flash, real LED images), remembers the
// operator's choice, and is listed again when its folder or files change on disk.
//
// A change seen by the file-system watcher is matched to rows by folder first: every row
// listed so far whose folder is the changed folder (or holds the changed file) is a
// candidate; for a changed file the rows' name patterns pick among the candidates. The
// preload row, which lists folders, is matched by its folder only.
#pragma once

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QMap>
#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QVector>

#include <cstdint>

#include "disklist.h"
#include "filetype.h"

class QComboBox;

class QDirFilter : public QObject {
    Q_OBJECT
public:
    explicit QDirFilter(QObject* parent = nullptr);

    // The row's combo box (filled by this object).
    void registerComboBox(FileType type, QComboBox* box);
    // Lets the operator pick the row's folder (preload) or file in an "Open Directory"
    // dialog; the main window then searches that row again.
    void chooseDirectory(FileType type);
    // What an accepted dialog does: the first chosen path becomes the row's current entry and
    // the folder holding it the row's folder.
    void applyChosenPath(FileType type, const QString& chosen);
    // The row's current file as the settings keep it: relative paths as they are, absolute
    // ones relative to the working directory; empty when nothing is chosen.
    QString selectedPath(FileType type);
    // Makes an existing file or folder the row's current entry and its folder the row's
    // folder; a path that does not exist changes nothing.
    void restoreSelection(FileType type, const QString& path);

    QDir directory(FileType type) { return filter(type).directory; }
    QFileInfo current(FileType type) { return filter(type).current; }
    const QFileSystemWatcher& watcher() const { return *watcher_; }
    bool watching() const { return watching_; }

signals:
    // A row was listed again; selIdx is the entry made current.
    void filelist_ready(QComboBox* cbox, int selIdx);

public slots:
    // Keeps devs as the selection and lists the rows of the given types in that order; the
    // watcher then follows the listed files and folders of every row.
    void search_files(Dlist::DLIST_SEL devs, QVector<FileType> types);
    void on_fileWatcher_fileChanged(const QString& file);
    void on_fileWatcher_directoryChanged(const QString& path);
    void on_fileWatcher_set_Enabled(bool enable);

private:
    struct Filter {
        QStringList nameFilters;  // empty: folders are listed
        QRegularExpression pattern;
        QDir directory;
        QFileInfoList files;
        QFileInfo current;
        QComboBox* comboBox = nullptr;
        QIcon icon;
        bool searched = false;  // listed by a search at least once
    };

    Filter& filter(FileType type);
    void refill(FileType type);
    void changed(const QString& path, bool folder);
    void updateWatcher();

    QFileInfoList filterCfg(const QFileInfoList& files) const;
    QFileInfoList filterBin(const QFileInfoList& files, bool golden);
    // The flash size of the first selected device (role 35, read from the device once).
    uint32_t selectedFlashSize();

    QMap<int, Filter> filters_;
    QFileSystemWatcher* watcher_;
    Dlist::DLIST_SEL devs_;
    bool watching_ = true;
};
