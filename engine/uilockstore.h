// The UI-lock password in the tool's ini file: section UI_LOCK with "key" (the encrypted
// password, present exactly while a password is set) and "serialnum" (the check state of the
// serial-number exemption, 0 or 2). The file is opened anew for every read and write. The
// lock window and bridgemp-tool ui-lock share this store.
#pragma once

#include <QString>
#include <QVariant>

#include <functional>

#include "uilockcipher.h"

class QIni;

class UiLockStore {
public:
    static const char kGroup[];         // "UI_LOCK"
    static const char kKeyPath[];       // "/UI_LOCK/key"
    static const char kSerialPath[];    // "/UI_LOCK/serialnum"
    static constexpr int kChecked = 2;  // Qt::Checked, as the serial-number option stores it

    explicit UiLockStore(const QString& iniFile, const UiLockCipher& cipher = UiLockCipher());

    // Reads both keys from the file into the cache (invalid values when absent).
    void load();
    // From the cache: a password is set; the serial-number option is checked.
    bool passwordSet() const { return key_.isValid(); }
    bool serialExempt() const;
    const QVariant& cachedKey() const { return key_; }
    const QVariant& cachedSerial() const { return serial_; }

    // Loads, then whether the stored password decrypts to exactly this text (an acceptable
    // password, see UiLockCipher::acceptablePassword).
    bool matches(const QString& password);
    // Stores the password (encrypted) and the option's check state, then loads again.
    // True when a password is set afterwards; false for a password that is not acceptable
    // (see UiLockCipher::acceptablePassword), in which case nothing is written.
    bool setPassword(const QString& password, int serialCheckState);
    // Removes the whole section, then loads again. True when no password is set afterwards.
    bool remove();

    const QString& iniFile() const { return ini_file_; }

private:
    // Makes a change to section UI_LOCK and writes it. When the file cannot be written, the
    // section is put back as it was in this process's view of the file, so that nothing
    // shows or is written later that the operator was told had failed.
    bool write(const std::function<void(QIni&)>& change);

    QString ini_file_;
    UiLockCipher cipher_;
    QVariant key_;
    QVariant serial_;
};
