#include "qdirfilter.h"

#include <QComboBox>
#include <QFileDialog>
#include <QSet>
#include <QSignalBlocker>
#include <QThread>

#include <memory>

#include "appresources.h"
#include "bridge/fwimage.h"
#include "bridge/icmodel.h"
#include "flashsize.h"

namespace {

constexpr uint32_t kUnknownFlashSize = Dlist::kFlashSizeUnknown;

struct TypeSettings {
    FileType type;
    QStringList nameFilters;
    const char* pattern;
    bool caseInsensitive;
    const char* directory;
    const char* icon;
};

const TypeSettings& settings_of(FileType type)
{
    static const TypeSettings table[] = {
        {FileType::Cfg,
         {"*.cfg"},
         "(?:(?!\\.cfg)(?:.))*\\.cfg",
         false,
         "configure",
         "://icon_src/configure_file32.png"},
        {FileType::BinNormal, {"*.bin"}, "(?:(?!\\.bin)(?:.))*\\.bin", false, ".", "://icon_src/binary_file32.png"},
        {FileType::BinGolden,
         {"*.bin"},
         "(?:(?!\\.bin)(?:.))*\\.bin",
         false,
         "gdfw",
         "://icon_src/GDbinary_file32.png"},
        {FileType::Iso, {"*.iso"}, "(?:(?!\\.iso)(?:.))*\\.iso", false, ".", "://icon_src/iso_file32.png"},
        {FileType::Img,
         {"*.img", "*.dmg"},
         "(?:(?!\\.[id]mg)(?:.))*\\.[id]mg",
         false,
         ".",
         "://icon_src/iso_file32.png"},
        {FileType::Preload, {}, "", false, ".", "://icon_src/preload_file32.png"},
        {FileType::LedBin, {"*.bin"}, "(?:(?!\\.bin)(?:.))*\\.bin", false, "led", ":/icon_src/led_file32.png"},
        {FileType::CustomCall,
         {"*.exe", "*.batch", "*.sh", "*.app"},
         ".*\\.(exe|sh|app|batch)$",
         true,
         ".",
         ":/icon_src/exe_file32.png"},
    };
    return table[static_cast<int>(type)];
}

std::string utf8(const QString& path) { return path.toUtf8().toStdString(); }

}  // namespace

QDirFilter::QDirFilter(QObject* parent) : QObject(parent), watcher_(new QFileSystemWatcher(this))
{
    init_app_resources();
    qRegisterMetaType<QComboBox*>("QComboBox*");
    watcher_->setObjectName(QStringLiteral("fileWatcher"));
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, &QDirFilter::on_fileWatcher_fileChanged);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &QDirFilter::on_fileWatcher_directoryChanged);
}

QDirFilter::Filter& QDirFilter::filter(FileType type)
{
    const int key = static_cast<int>(type);
    auto it = filters_.find(key);
    if (it != filters_.end())
        return it.value();
    const TypeSettings& s = settings_of(type);
    Filter f;
    f.nameFilters = s.nameFilters;
    if (s.pattern[0] != '\0') {
        f.pattern = QRegularExpression(QString::fromLatin1(s.pattern), s.caseInsensitive
                                                                           ? QRegularExpression::CaseInsensitiveOption
                                                                           : QRegularExpression::NoPatternOption);
    }
    f.directory = QDir(QString::fromLatin1(s.directory));
    f.icon = QIcon(QString::fromLatin1(s.icon));
    return filters_.insert(key, f).value();
}

QDirFilter::~QDirFilter()
{
    for (auto& read : flash_reads_) {
        if (read.second)
            read.second->wait();
    }
}

void QDirFilter::registerComboBox(FileType type, QComboBox* box) { filter(type).comboBox = box; }

void QDirFilter::search_files(Dlist::DLIST_SEL devs, QVector<FileType> types)
{
    devs_ = devs;
    for (FileType type : types) {
        filter(type).searched = true;
        refill(type);
    }
    updateWatcher();
}

void QDirFilter::updateWatcher()
{
    // The union of every row's listed files and folder; a folder that two rows share stays
    // watched while either needs it.
    QSet<QString> wanted;
    for (const Filter& f : qAsConst(filters_)) {
        if (!f.searched)
            continue;
        if (f.directory.exists())
            wanted.insert(f.directory.absolutePath());
        for (const QFileInfo& info : f.files)
            wanted.insert(info.absoluteFilePath());
    }
    QSet<QString> watched;
    for (const QString& p : watcher_->files() + watcher_->directories())
        watched.insert(p);
    const QSet<QString> gone = watched - wanted;
    const QSet<QString> added = wanted - watched;
    if (!gone.isEmpty())
        watcher_->removePaths(gone.values());
    QStringList existing;
    for (const QString& p : added) {
        if (QFileInfo::exists(p))
            existing.append(p);
    }
    if (!existing.isEmpty())
        watcher_->addPaths(existing);
}

void QDirFilter::refill(FileType type)
{
    Filter& f = filter(type);
    QComboBox* box = f.comboBox;

    if (!f.current.exists() && box && box->count() > 0) {
        const QVariant data = box->currentData(Qt::UserRole);
        if (data.canConvert<QFileInfo>())
            f.current = data.value<QFileInfo>();
    }

    QFileInfoList files;
    if (f.directory.exists()) {
        const QDir::Filters kinds = f.nameFilters.isEmpty() ? (QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot)
                                                            : (QDir::Files | QDir::NoSymLinks);
        files = f.directory.entryInfoList(f.nameFilters, kinds, QDir::Name | QDir::IgnoreCase);
    }
    switch (type) {
    case FileType::Cfg:
        files = filterCfg(files);
        break;
    case FileType::BinNormal:
        files = filterBin(files, false);
        break;
    case FileType::BinGolden:
        files = filterBin(files, true);
        break;
    case FileType::LedBin: {
        QFileInfoList led;
        for (const QFileInfo& info : files) {
            if (is_led_bin(utf8(info.filePath())))
                led.append(info);
        }
        files = led;
        break;
    }
    case FileType::CustomCall: {
        QFileInfoList kept;
        for (const QFileInfo& info : files) {
            // The tool's own companion program is never offered.
            if (info.fileName() != QLatin1String("vnx_bridge.exe"))
                kept.append(info);
        }
        files = kept;
        break;
    }
    default:
        break;
    }
    f.files = files;

    int selected = 0;
    for (int i = 0; i < files.size(); ++i) {
        if (files[i] == f.current) {
            selected = i;
            break;
        }
    }
    if (!box)
        return;
    {
        const QSignalBlocker block(box);
        box->clear();
        for (const QFileInfo& info : files)
            box->addItem(f.icon, info.fileName(), QVariant::fromValue(info));
        box->setCurrentIndex(-1);
    }
    // Set after the signals are back, so the row always announces its entry.
    box->setCurrentIndex(selected);
    emit filelist_ready(box, selected);
}

QFileInfoList QDirFilter::filterCfg(const QFileInfoList& files) const
{
    IC chip;
    if (!devs_.empty() && devs_.front())
        devs_.front()->userData(Dlist::ROLE_IC, &chip);
    std::string chip_pattern;
    std::string chip_default;
    cfg_pattern(chip, &chip_pattern, &chip_default);
    const QRegularExpression generic(QStringLiteral(".*(QX|7390).*"));
    const QRegularExpression own(QString::fromStdString(chip_pattern));
    const QString preferred_name = QString::fromStdString(chip_default);

    QFileInfoList out;
    QFileInfo preferred;
    bool have_preferred = false;
    for (const QFileInfo& info : files) {
        const QString name = info.fileName();
        if (!generic.match(name).hasMatch()) {
            out.append(info);  // a cfg not named after any chip
            continue;
        }
        if (!own.match(name).hasMatch())
            continue;  // named after another chip
        if (name == preferred_name) {
            preferred = info;
            have_preferred = true;
        } else {
            out.prepend(info);
        }
    }
    if (have_preferred)
        out.prepend(preferred);
    return out;
}

uint32_t QDirFilter::selectedFlashSize()
{
    if (devs_.empty() || !devs_.front())
        return kUnknownFlashSize;
    Dlist::DEVICE_INF* dev = devs_.front();
    uint32_t size = 0;
    if (dev->userData(Dlist::ROLE_FLASH_SIZE, &size))
        return size;
    startFlashSizeRead(dev);
    return kUnknownFlashSize;
}

void QDirFilter::startFlashSizeRead(Dlist::DEVICE_INF* device)
{
    const std::string path = device->userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string());
    auto it = flash_reads_.find(path);
    if (it != flash_reads_.end() && it->second)
        return;
    struct Result {
        bool ok = false;
        uint32_t size = kUnknownFlashSize;
    };
    auto result = std::make_shared<Result>();
    // A record of its own: the list's record may be held by a worker, and a search may
    // replace the list meanwhile. The device's own lock still keeps the read from coming
    // between a worker's commands.
    QThread* thread = QThread::create([path, result] {
        Dlist::DEVICE_INF record;
        record.setUserData(Dlist::ROLE_DRIVE_PATH, path);
        result->ok = Dlist::read_flash_size(record, &result->size);
    });
    thread->setObjectName(QStringLiteral("flash size read"));
    thread->setParent(this);
    connect(thread, &QThread::finished, this, [this, device, path, result, thread] {
        flash_reads_.erase(path);
        thread->deleteLater();
        flashSizeReadEnded(device, path, result->ok, result->size);
    });
    flash_reads_[path] = thread;
    thread->start();
}

void QDirFilter::flashSizeReadEnded(Dlist::DEVICE_INF* device, const std::string& path, bool ok, uint32_t size)
{
    // The record is touched only while it is still the selected one (a new search replaces
    // the records, and the selection with them).
    const bool selected = !devs_.empty() && devs_.front() == device &&
                          device->userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()) == path;
    if (selected && ok) {
        device->setUserData(Dlist::ROLE_FLASH_SIZE, size);
        if (filter(FileType::BinNormal).searched)
            refill(FileType::BinNormal);
    }
    emit flashSizeRead(ok && selected);
}

QFileInfoList QDirFilter::filterBin(const QFileInfoList& files, bool golden)
{
    IC chip;
    uint32_t flash_size = kUnknownFlashSize;
    if (!devs_.empty() && devs_.front()) {
        flash_size = selectedFlashSize();
        devs_.front()->userData(Dlist::ROLE_IC, &chip);
    }
    QFileInfoList out;
    for (const QFileInfo& info : files) {
        const std::string path = utf8(info.filePath());
        if (!check_bin_for_chip(path, chip, golden))
            continue;
        if (!golden && get_bin_flash_size(path) > flash_size)
            continue;
        out.append(info);
    }
    return out;
}

void QDirFilter::chooseDirectory(FileType type)
{
    Filter& f = filter(type);
    QFileDialog dialog(nullptr, QStringLiteral("Open Directory"), QDir::currentPath());
    if (f.nameFilters.isEmpty()) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilter(f.nameFilters.join(QLatin1Char(' ')));
    }
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList chosen = dialog.selectedFiles();
    if (!chosen.isEmpty())
        applyChosenPath(type, chosen.first());
}

void QDirFilter::applyChosenPath(FileType type, const QString& chosen)
{
    Filter& f = filter(type);
    const QFileInfo info(chosen);
    f.current = info;
    // The folder that holds the choice, so that the choice is listed in the row (for the
    // preload row the chosen folder's parent).
    f.directory = QDir(info.absolutePath());
}

QString QDirFilter::selectedPath(FileType type)
{
    Filter& f = filter(type);
    if (f.comboBox && f.comboBox->currentIndex() >= 0) {
        const QVariant data = f.comboBox->currentData(Qt::UserRole);
        if (data.canConvert<QFileInfo>())
            f.current = data.value<QFileInfo>();
    }
    const QString path = f.current.filePath();
    if (path.isEmpty())
        return QString();
    if (QFileInfo(path).isRelative())
        return path;
    return QDir::current().relativeFilePath(path);
}

void QDirFilter::restoreSelection(FileType type, const QString& path)
{
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    if (!info.exists())
        return;
    Filter& f = filter(type);
    f.current = info;
    f.directory = QDir(info.absolutePath());
}

void QDirFilter::on_fileWatcher_set_Enabled(bool enable) { watching_ = enable; }

void QDirFilter::on_fileWatcher_fileChanged(const QString& file) { changed(file, false); }

void QDirFilter::on_fileWatcher_directoryChanged(const QString& path) { changed(path, true); }

void QDirFilter::changed(const QString& path, bool folder)
{
    if (!watching_)
        return;
    const QString dir = folder ? QFileInfo(path).absoluteFilePath() : QFileInfo(path).absolutePath();
    QVector<FileType> candidates;
    for (int t = 0; t < kFileTypeCount; ++t) {
        auto it = filters_.find(t);
        if (it != filters_.end() && it->searched && it->directory.absolutePath() == dir)
            candidates.append(static_cast<FileType>(t));
    }
    if (!folder) {
        // A changed file concerns the rows whose name pattern it matches; the preload row
        // lists folders and has none.
        QVector<FileType> matching;
        for (FileType t : candidates) {
            const Filter& f = filter(t);
            if (!f.nameFilters.isEmpty() && f.pattern.match(path).hasMatch())
                matching.append(t);
        }
        candidates = matching;
    }
    for (FileType t : candidates)
        refill(t);
}
