#include "uilockstore.h"

#include "qini.h"

const char UiLockStore::kGroup[] = "UI_LOCK";
const char UiLockStore::kKeyPath[] = "/UI_LOCK/key";
const char UiLockStore::kSerialPath[] = "/UI_LOCK/serialnum";

UiLockStore::UiLockStore(const QString& iniFile, const UiLockCipher& cipher) : ini_file_(iniFile), cipher_(cipher) {}

void UiLockStore::load()
{
    QIni ini(ini_file_);
    if (!ini.groupExists(QString::fromLatin1(kGroup))) {
        key_ = QVariant();
        serial_ = QVariant();
        return;
    }
    key_ = ini.value(QString::fromLatin1(kKeyPath));
    serial_ = ini.value(QString::fromLatin1(kSerialPath));
}

bool UiLockStore::serialExempt() const
{
    bool ok = false;
    return serial_.isValid() && serial_.toString().trimmed().toInt(&ok) == kChecked && ok;
}

bool UiLockStore::matches(const QString& password)
{
    load();
    // Only acceptable passwords are ever stored; an empty text never unlocks.
    if (!UiLockCipher::acceptablePassword(password) || !key_.isValid() || key_.type() != QVariant::String)
        return false;
    QString stored;
    return cipher_.decryptFromHex(key_.toString(), &stored) && stored == password;
}

// Log sources, the "Class::method" of a log line, are named once next to the function
// that logs under them: the log's readers know a line by its source, so renaming a
// function leaves its lines as they are.
constexpr char kWriteSource[] = "UiLockStore::write";

bool UiLockStore::write(const std::function<void(QIni&)>& change)
{
    QIni ini(ini_file_);
    if (ini.readFailed())
        return ini.syncChecked(kWriteSource);
    const QString group = QString::fromLatin1(kGroup);
    const bool had_group = ini.groupExists(group);
    QVariantMap before;
    ini.beginGroup(group);
    for (const QString& k : ini.childKeys())
        before.insert(k, ini.value(k));
    ini.endGroup();

    change(ini);
    if (ini.syncChecked(kWriteSource))
        return true;
    ini.remove(group);
    if (had_group) {
        ini.beginGroup(group);
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            ini.setValue(it.key(), it.value());
        ini.endGroup();
    }
    return false;
}

bool UiLockStore::setPassword(const QString& password, int serialCheckState)
{
    const QString hex = cipher_.encryptToHex(password);
    if (hex.isEmpty())
        return false;
    const bool written = write([&](QIni& ini) {
        ini.setValue(QString::fromLatin1(kKeyPath), hex);
        ini.setValue(QString::fromLatin1(kSerialPath), serialCheckState);
    });
    load();
    return written && passwordSet();
}

bool UiLockStore::remove()
{
    const bool written = write([](QIni& ini) { ini.remove(QString::fromLatin1(kGroup)); });
    load();
    return written && !passwordSet();
}
