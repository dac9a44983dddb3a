// The UI-lock cipher against answers computed outside this code: the AES-256 vectors of
// FIPS 197 and NIST SP 800-38A, and stored forms made with the openssl command line:
//   K=$(printf %s "$KEY_TEXT" | sha256sum | cut -c1-64)
//   I=$(printf %s "$IV_TEXT" | md5sum | cut -c1-32)
//   printf 'abcdefghijklmno\x80' | openssl enc -aes-256-cbc -K $K -iv $I -nopad | xxd -p
#include "uilockcipher.h"

#include <gtest/gtest.h>

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

const QString kKeyText = QStringLiteral("bridgemp-station-lock-key");
const QString kIvText = QStringLiteral("bridgemp-station-lock-chain");

TEST(UiLockCipher, Aes256BlockCipherVectors)
{
    struct Vector {
        const char* name;
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        // FIPS 197, appendix C.3 (one block, so CBC with a zero IV is the bare cipher).
        {"FIPS 197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00000000000000000000000000000000", "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A, F.2.5 CBC-AES256.Encrypt.
        {"SP 800-38A F.2.5", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
         "f69f2445df4f9b17ad2b417be66c3710",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
         "b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        QByteArray out;
        ASSERT_TRUE(UiLockCipher::aes256cbc(hex(v.key), hex(v.iv), hex(v.plain), true, &out));
        EXPECT_EQ(out.toHex(), QByteArray(v.cipher));
        ASSERT_TRUE(UiLockCipher::aes256cbc(hex(v.key), hex(v.iv), hex(v.cipher), false, &out));
        EXPECT_EQ(out.toHex(), QByteArray(v.plain));
    }
}

TEST(UiLockCipher, RefusesWrongSizes)
{
    QByteArray out("untouched");
    const QByteArray key(32, 'k');
    const QByteArray iv(16, 'i');
    EXPECT_FALSE(UiLockCipher::aes256cbc(key, iv, QByteArray(15, 'x'), true, &out));
    EXPECT_FALSE(UiLockCipher::aes256cbc(key.left(31), iv, QByteArray(16, 'x'), true, &out));
    EXPECT_FALSE(UiLockCipher::aes256cbc(key, iv.left(8), QByteArray(16, 'x'), true, &out));
    EXPECT_EQ(out, QByteArray("untouched"));
}

TEST(UiLockCipher, KeyAndIvAreTheDigestsOfTheTexts)
{
    const UiLockCipher cipher(kKeyText, kIvText);
    EXPECT_EQ(cipher.key().toHex(), QByteArray("6eca6c5ae2bb7bfdc56e8784dc3c6b03316526a4228002fbe5719b16f5d7cf40"));
    EXPECT_EQ(cipher.iv().toHex(), QByteArray("346dd662ed0ec5353ecaf553e8fc1ee4"));
}

// 15 characters get one 0x80 byte, 16 none, 17 a second block.
TEST(UiLockCipher, StoredFormsAndPadding)
{
    struct Case {
        const char* password;
        const char* stored;
    };
    const Case cases[] = {
        {"abcdefghijklmno", "573703efec9e6a747bfa95c79326ae6a"},
        {"abcdefghijklmnop", "2293e5c74b6443ddfc11c9f493c629ac"},
        {"seventeen chars!!", "9bb98e72229c9817d30b317bc580157685e4fc972c233b4b129f45b4013fe665"},
        {"Line-7 setup!", "0651e705b666309b5915fe1d1f5af8b1"},
    };
    const UiLockCipher cipher(kKeyText, kIvText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        const QString password = QString::fromLatin1(c.password);
        EXPECT_EQ(cipher.encryptToHex(password), QString::fromLatin1(c.stored));
        QString back;
        ASSERT_TRUE(cipher.decryptFromHex(QString::fromLatin1(c.stored), &back));
        EXPECT_EQ(back, password);
        // Upper-case hex reads the same.
        ASSERT_TRUE(cipher.decryptFromHex(QString::fromLatin1(c.stored).toUpper(), &back));
        EXPECT_EQ(back, password);
    }
    EXPECT_EQ(UiLockCipher::pad("abcdefghijklmno"), QByteArray("abcdefghijklmno\x80", 16));
    EXPECT_EQ(UiLockCipher::pad("abcdefghijklmnop"), QByteArray("abcdefghijklmnop"));
    EXPECT_EQ(UiLockCipher::pad(""), QByteArray());
    EXPECT_EQ(UiLockCipher::unpad(QByteArray("ab\x80\0\0", 5)), QByteArray("ab"));
}

TEST(UiLockCipher, MalformedStoredFormsAreRefused)
{
    const UiLockCipher cipher(kKeyText, kIvText);
    QString out = QStringLiteral("untouched");
    for (const char* bad : {"xyz", "573", "573703efec9e6a747bfa95c79326ae", "573703efec9e6a747bfa95c79326ae6a00",
                            " 573703efec9e6a747bfa95c79326ae6a", "5737-3efec9e6a747bfa95c79326ae6a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cipher.decryptFromHex(QString::fromLatin1(bad), &out));
    }
    EXPECT_EQ(out, QStringLiteral("untouched"));
    // Another build's texts read another password, never this one.
    const UiLockCipher other(QStringLiteral("another-key-text-of-25-ch"), kIvText);
    ASSERT_TRUE(other.decryptFromHex(QStringLiteral("573703efec9e6a747bfa95c79326ae6a"), &out));
    EXPECT_NE(out, QStringLiteral("abcdefghijklmno"));
}

TEST(UiLockCipher, OnlyPrintableAsciiPasswords)
{
    EXPECT_TRUE(UiLockCipher::acceptablePassword(QStringLiteral("Abc 123!~")));
    for (const QString& bad : {QString(), QStringLiteral("p\u00e4ss"), QStringLiteral("\u5bc6\u7801"),
                               QStringLiteral("tab\there"), QString(QChar(0)) + QStringLiteral("x")}) {
        EXPECT_FALSE(UiLockCipher::acceptablePassword(bad)) << bad.toStdString();
        EXPECT_TRUE(UiLockCipher(kKeyText, kIvText).encryptToHex(bad).isEmpty());
    }
}

}  // namespace
