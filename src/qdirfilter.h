// QDirFilter: fills the eight file rows of the window. Each row (FileType) lists a folder of
// its own, keeps only what suits the selected devices (a cfg named for their chip,
// firmware images that fit the chip and its flash, real LED images), remembers the
// operator's choice, and is listed again when its folder or files change on disk.
//
// A change seen by the file-system watcher is matched to rows by folder first: every row
// listed so far whose folder is the changed folder (or holds the changed file) is a
// candidate; for a changed file the rows' name patterns pick among the candidates. The
// preload row, which lists folders, is matched by its folder only.
//
// The flash size that bounds the normal firmware row is read from the first selected device
// once (Dlist::read_flash_size, the reader the update uses too), on a thread of its own (never on the GUI thread, where a device held by an update
// worker would hold the window up to the lock's time limit). Until it is known the row is
// listed as for a flash without limit and listed again when the size comes; a read that
// fails is not kept, so the next listing asks again.
#pragma once

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QIcon>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QRegularExpression>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <map>
#include <string>

#include "disklist.h"
#include "filetype.h"

class QComboBox;

class QDirFilter : public QObject {
    Q_OBJECT
public:
    explicit QDirFilter(QObject* parent = nullptr);
    // Waits for the flash size reads under way.
    ~QDirFilter() override;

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
    // Flash size reads under way.
    int pendingFlashReads() const { return static_cast<int>(flash_reads_.size()); }

signals:
    // A row was listed again; selIdx is the entry made current.
    void filelist_ready(QComboBox* cbox, int selIdx);
    // A flash size read has ended (ok: the size was read and kept in the device's record);
    // the normal firmware row has been listed again when it concerned the selection.
    void flashSizeRead(bool ok);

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
    // The flash size of the first selected device (role 35); while it is not known yet,
    // 0xFFFFFFFF, and a read is started.
    uint32_t selectedFlashSize();
    void startFlashSizeRead(Dlist::DEVICE_INF* device);
    void flashSizeReadEnded(Dlist::DEVICE_INF* device, const std::string& path, bool ok, uint32_t size);

    QMap<int, Filter> filters_;
    QFileSystemWatcher* watcher_;
    Dlist::DLIST_SEL devs_;
    bool watching_ = true;
    // The reads under way, by drive path (one at a time per device).
    std::map<std::string, QPointer<QThread>> flash_reads_;
};
