// The cipher of the UI-lock password: AES-256 in CBC mode. The key is the SHA-256 digest
// of a key text, the IV the MD5 digest of an IV text; both texts are settings of the build
// (BRIDGEMP_UILOCK_KEY_TEXT, BRIDGEMP_UILOCK_IV_TEXT), and a password stored under other
// texts cannot be read. The password is padded with one 0x80 byte and zero bytes up to a
// multiple of 16 bytes (nothing when it already is one) and stored as lower-case hex.
#pragma once

#include <QByteArray>
#include <QString>

class UiLockCipher {
public:
    // The texts this program was built with.
    UiLockCipher();
    // Other texts (tests, a station built with other settings).
    UiLockCipher(const QString& keyText, const QString& ivText);

    // The password's stored form: the padded password in the local 8-bit encoding,
    // encrypted and written as lower-case hex. Empty for a password that is not acceptable.
    QString encryptToHex(const QString& password) const;
    // The password behind a stored form. False for text that is not hex of whole blocks.
    bool decryptFromHex(const QString& hex, QString* password) const;

    // A password the lock accepts: not empty, printable ASCII only (U+0020 to U+007E), so
    // that it reads the same on every station whatever its 8-bit encoding.
    static bool acceptablePassword(const QString& password);

    // AES-256-CBC through OpenSSL without its padding: key 32 bytes, iv 16 bytes, input a
    // multiple of 16 bytes. False for anything else or when OpenSSL fails.
    static bool aes256cbc(const QByteArray& key, const QByteArray& iv, const QByteArray& input, bool encrypt,
                          QByteArray* output);
    // The padding of the stored form and its removal (trailing zero bytes, then one 0x80).
    static QByteArray pad(const QByteArray& plain);
    static QByteArray unpad(const QByteArray& padded);

    const QByteArray& key() const { return key_; }
    const QByteArray& iv() const { return iv_; }

private:
    QByteArray key_;
    QByteArray iv_;
};
