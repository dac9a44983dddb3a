#include "uilockcipher.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <openssl/evp.h>

#include <memory>

#if !defined(BRIDGEMP_UILOCK_KEY_TEXT) || !defined(BRIDGEMP_UILOCK_IV_TEXT)
#error "the build passes the UI-lock key and IV texts (BRIDGEMP_UILOCK_KEY_TEXT, BRIDGEMP_UILOCK_IV_TEXT)"
#endif

namespace {
constexpr int kBlock = 16;
}

UiLockCipher::UiLockCipher()
    : UiLockCipher(QString::fromUtf8(BRIDGEMP_UILOCK_KEY_TEXT), QString::fromUtf8(BRIDGEMP_UILOCK_IV_TEXT))
{}

UiLockCipher::UiLockCipher(const QString& keyText, const QString& ivText)
    : key_(QCryptographicHash::hash(keyText.toLocal8Bit(), QCryptographicHash::Sha256)),
      iv_(QCryptographicHash::hash(ivText.toLocal8Bit(), QCryptographicHash::Md5))
{}

bool UiLockCipher::acceptablePassword(const QString& password)
{
    if (password.isEmpty())
        return false;
    for (QChar c : password) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    }
    return true;
}

QByteArray UiLockCipher::pad(const QByteArray& plain)
{
    QByteArray out = plain;
    if (out.size() % kBlock != 0) {
        out.append(char(0x80));
        out.append(QByteArray((kBlock - out.size() % kBlock) % kBlock, '\0'));
    }
    return out;
}

QByteArray UiLockCipher::unpad(const QByteArray& padded)
{
    int end = padded.size();
    while (end > 0 && padded[end - 1] == '\0')
        --end;
    if (end > 0 && static_cast<unsigned char>(padded[end - 1]) == 0x80)
        --end;
    return padded.left(end);
}

bool UiLockCipher::aes256cbc(const QByteArray& key, const QByteArray& iv, const QByteArray& input, bool encrypt,
                             QByteArray* output)
{
    if (key.size() != 32 || iv.size() != kBlock || input.size() % kBlock != 0)
        return false;
    if (input.isEmpty()) {
        output->clear();
        return true;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    QByteArray out(input.size() + kBlock, '\0');
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int final_written = 0;
    const bool ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                      reinterpret_cast<const unsigned char*>(key.constData()),
                                      reinterpret_cast<const unsigned char*>(iv.constData()), encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out_bytes, &written,
                                     reinterpret_cast<const unsigned char*>(input.constData()), input.size()) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), out_bytes + written, &final_written) == 1;
    if (!ok)
        return false;
    out.resize(written + final_written);
    *output = out;
    return true;
}

QString UiLockCipher::encryptToHex(const QString& password) const
{
    if (!acceptablePassword(password))
        return QString();
    QByteArray cipher;
    if (!aes256cbc(key_, iv_, pad(password.toLocal8Bit()), true, &cipher))
        return QString();
    return QString::fromLatin1(cipher.toHex());
}

bool UiLockCipher::decryptFromHex(const QString& hex, QString* password) const
{
    static const QRegularExpression hex_digits(QStringLiteral("\\A(?:[0-9A-Fa-f]{2})*\\z"));
    if (!hex_digits.match(hex).hasMatch())
        return false;
    QByteArray plain;
    if (!aes256cbc(key_, iv_, QByteArray::fromHex(hex.toLatin1()), false, &plain))
        return false;
    plain = unpad(plain);
    const int zero = plain.indexOf('\0');
    if (zero >= 0)
        plain.truncate(zero);
    *password = QString::fromLocal8Bit(plain);
    return true;
}
