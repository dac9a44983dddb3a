// The disk format: one partition over the disk behind a bridge, one file system, a label,
// and the new volume mounted (its mount path is the "drive letter"), through the
// platform's format (diskpart on Windows; sfdisk, mkfs and mount on Linux; the simulated
// bus's disks).
//
// Used two ways: synchronously by the update workers of one update, which share one
// object so that their disks are formatted one at a time (format()), and as a thread of
// its own per device for a plain format of a selection (set_job(), then start()).
//
// Results: 0 success; -1 the device path names no usable disk (not a disk, disk 0, the
// system's disk, a disk in use); -2 a read-only volume, a request the checks refuse (a
// partition style, file system or label that is not allowed, formatting not available
// here) or a format that did not complete or left no mounted volume.
#pragma once

#include <QString>
#include <QThread>

#include <mutex>

namespace Dlist {
class DEVICE_INF;
}

class qFormat_Disk : public QThread {
    Q_OBJECT
public:
    explicit qFormat_Disk(QObject* parent = nullptr);
    ~qFormat_Disk() override;

    // Sets the device and the three texts for run(); all four are replaced together.
    void set_job(Dlist::DEVICE_INF* device, const QString& partition, const QString& format, const QString& label);

    // Formats the device's disk with these texts. The device and texts are taken under the
    // format lock together with the run, so workers sharing this object never format
    // each other's disks.
    int format(Dlist::DEVICE_INF* device, const QString& partition, const QString& format, const QString& label);

    // The format with the device and texts last set.
    int Format_disk_using_diskpart();

    // The mount path of the volume the last successful format left ("" before that).
    QString mount_path() const;

signals:
    void send_qFormat_Disk_status(bool pass);

protected:
    void run() override;

private:
    int format_locked();

    QString partition_;
    QString file_system_;
    QString label_;
    mutable std::mutex lock_;
    Dlist::DEVICE_INF* device_ = nullptr;
    QString mount_path_;
};
