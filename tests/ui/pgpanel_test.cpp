// The PG panel and its serial input: loading and saving a cfg, the id fields, the serial
// validator and a bar-code scan starting one update.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

#include "bridge/generalparser.h"
#include "qconfsettings.h"
#include "qserialwidget.h"
#include "ui_qconfsettings.h"
#include "ui_test_util.h"

namespace {

using testutil::LogCapture;

const QByteArray kCfg =
    "; production cfg\r\nVID = 0x4C1F\r\nPID = 0x1\r\nMANUFACTURE = \"Acme\"\r\nPRODUCT = \"Bridge Box\"\r\n"
    "SERIAL = \"ABC+0099\"\r\nSCSI_VENDOR = \"AcmeV\"\r\nSCSI_PRODUCT = \"Box Disk\"\r\nDISK_IPS_THRES = 15\r\n"
    "CDROM_CFG = 01 00 00 10 00\r\nLED = yes\r\n";

class PgPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg_ = cwd_.path(QStringLiteral("configure/QX5840.cfg"));
        uitest::write_file(cfg_, kCfg);
    }
    // The entries of a cfg file as the parser reads them.
    static std::string entry_text(const QString& cfg, const char* name)
    {
        GeneralParser p;
        EXPECT_TRUE(p.Read_CfgFile(cfg.toStdString()));
        std::string text;
        if (p.Get_ParserString(name, &text))
            return text;
        int64_t n = 0;
        return p.Get_ParserNumber(name, &n) ? std::to_string(n) : std::string("(absent)");
    }

    uitest::ScratchCwd cwd_;
    QString cfg_;
    QConfSettings panel_;
    Ui::QConfSettings* ui() { return panel_.form(); }
};

TEST_F(PgPanel, FormAsBuilt)
{
    EXPECT_EQ(panel_.objectName(), QStringLiteral("QConfSettings"));
    EXPECT_EQ(ui()->PG_groupBox->title(), QStringLiteral("PG"));
    EXPECT_EQ(ui()->Disk_groupBox->title(), QStringLiteral("Disk"));
    EXPECT_EQ(ui()->Manufacture_lineEdit->text(), QStringLiteral("Vantrex"));
    EXPECT_EQ(ui()->Manufacture_lineEdit->maxLength(), 15);
    EXPECT_EQ(ui()->Product_lineEdit->maxLength(), 63);
    EXPECT_EQ(ui()->SCSI_Vendor_lineEdit->maxLength(), 8);
    EXPECT_EQ(ui()->SCSI_Product_lineEdit->maxLength(), 16);
    EXPECT_EQ(ui()->bcdDevice_lineEdit->text(), QStringLiteral("0100"));
    EXPECT_EQ(ui()->Disk_IPS_lineEdit->text(), QStringLiteral("10"));
    EXPECT_EQ(ui()->bcdDevice_label->text(), QStringLiteral("bcdDevice(Hex)"));
    EXPECT_EQ(ui()->partition_comboBox->itemText(0), QStringLiteral("GPT"));
    EXPECT_EQ(ui()->partition_comboBox->itemText(1), QStringLiteral("MBR"));
    EXPECT_EQ(ui()->format_comboBox->itemText(0), QStringLiteral("NTFS"));
    EXPECT_EQ(ui()->format_comboBox->itemText(1), QStringLiteral("exFAT"));
    EXPECT_EQ(ui()->volume_name_lineEdit->text(), QStringLiteral("My USB"));
    EXPECT_EQ(ui()->volume_name_lineEdit->maxLength(), 32);
    QToolButton* mode = panel_.serialWidget()->modeButton();
    EXPECT_EQ(mode->text(), QStringLiteral("Serial Num"));
    EXPECT_EQ(mode->width(), qMax(76, mode->fontMetrics().horizontalAdvance(mode->text()) + 8));
    QStringList modes;
    for (QAction* a : panel_.serialWidget()->modeMenu()->actions()) {
        modes << a->text();
        EXPECT_FALSE(a->isEnabled());
    }
    EXPECT_EQ(modes, (QStringList{"Dec (Default)", "Hex", "Mixed Dec", "Mixed Hex", "Pure String"}));
    EXPECT_EQ(panel_.serialWidget()->mode(), 0);
    panel_.resize(420, 260);
    panel_.show();
    uitest::render_for_review(&panel_, "pg_panel");
}

TEST_F(PgPanel, LoadsTheCfg)
{
    panel_.qconfFile_cfg_changed(cfg_, QString(), false);
    EXPECT_TRUE(ui()->PG_groupBox->isEnabled());
    EXPECT_EQ(ui()->VID_lineEdit->text(), QStringLiteral("4c1f"));
    EXPECT_EQ(ui()->PID_lineEdit->text(), QStringLiteral("0001"));
    EXPECT_EQ(ui()->Manufacture_lineEdit->text(), QStringLiteral("Acme"));
    EXPECT_EQ(ui()->Product_lineEdit->text(), QStringLiteral("Bridge Box"));
    EXPECT_EQ(ui()->SCSI_Vendor_lineEdit->text(), QStringLiteral("AcmeV"));
    EXPECT_EQ(ui()->SCSI_Product_lineEdit->text(), QStringLiteral("Box Disk"));
    EXPECT_EQ(ui()->Disk_IPS_lineEdit->text(), QStringLiteral("15"));
    EXPECT_FALSE(ui()->Disk_IPS_lineEdit->isHidden());
    EXPECT_TRUE(ui()->bcdDevice_lineEdit->isHidden()) << "the cfg has no bcdDevice";
    EXPECT_TRUE(ui()->bcdDevice_label->isHidden());
    EXPECT_EQ(panel_.serialWidget()->text(), QStringLiteral("ABC0099"));
    EXPECT_EQ(panel_.serialWidget()->mode(), 2);
    EXPECT_EQ(panel_.serialWidget()->validator()->maxLength(), 7);

    const PGPanelValues v = panel_.values();
    EXPECT_TRUE(v.extraPresent);
    EXPECT_EQ(v.extraBytes.toHex(), QByteArray("0100001000").append(QByteArray(20, '0')));
    EXPECT_EQ(v.vid, QStringLiteral("4c1f"));
    EXPECT_EQ(v.serial.cfg_text(), "ABC+0099");

    // A cfg without a disk idle threshold hides its field again.
    uitest::write_file(cfg_, "VID = 0x1\r\nBCDDEVICE = 0x210\r\n");
    panel_.qconfFile_cfg_changed(cfg_, QString(), false);
    EXPECT_TRUE(ui()->Disk_IPS_lineEdit->isHidden());
    EXPECT_FALSE(ui()->bcdDevice_lineEdit->isHidden());
    EXPECT_EQ(ui()->bcdDevice_lineEdit->text(), QStringLiteral("0210"));
    EXPECT_TRUE(ui()->PID_lineEdit->text().isEmpty());
}

TEST_F(PgPanel, EmptyOrUnreadableCfg)
{
    panel_.qconfFile_cfg_changed(cfg_, QString(), false);
    panel_.qconfFile_cfg_changed(QString(), QString(), false);
    EXPECT_FALSE(ui()->PG_groupBox->isEnabled());
    EXPECT_EQ(ui()->VID_lineEdit->text(), QStringLiteral("4c1f")) << "fields stay";

    LogCapture log;
    panel_.qconfFile_cfg_changed(cwd_.path(QStringLiteral("configure/missing.cfg")), QString(), false);
    EXPECT_TRUE(ui()->PG_groupBox->isEnabled());
    EXPECT_EQ(ui()->Manufacture_lineEdit->text(), QStringLiteral("Acme"));
    EXPECT_TRUE(log.contains("missing.cfg"));
}

TEST_F(PgPanel, SavesTheFieldsIntoTheCfg)
{
    panel_.qconfFile_cfg_changed(cfg_, QString(), false);
    ui()->Manufacture_lineEdit->setText(QStringLiteral("Maker"));
    ui()->VID_lineEdit->setText(QStringLiteral("ABCD"));
    ui()->PID_lineEdit->clear();  // an empty id keeps the cfg's value, never 0000
    ui()->Disk_IPS_lineEdit->setText(QStringLiteral("20"));
    panel_.serialWidget()->lineEdit()->setText(QStringLiteral("ABC0123"));
    panel_.qconfFile_cfg_saved(cfg_);
    EXPECT_EQ(entry_text(cfg_, "MANUFACTURE"), "Maker");
    EXPECT_EQ(entry_text(cfg_, "VID"), std::to_string(0xABCD));
    EXPECT_EQ(entry_text(cfg_, "PID"), "1");
    EXPECT_EQ(entry_text(cfg_, "DISK_IPS_THRES"), "20");
    EXPECT_EQ(entry_text(cfg_, "SERIAL"), "ABC+0123");
    EXPECT_EQ(entry_text(cfg_, "LED"), "1") << "entries the panel does not show stay";
    EXPECT_TRUE(uitest::read_file(cfg_).startsWith("; production cfg"));
    EXPECT_EQ(panel_.values().page.PGParam_GetText(PG_TAG_MANUFACTURE), "Maker");
}

TEST_F(PgPanel, SavingANeverLoadedCfgNeverEmptiesIt)
{
    const QString other = cwd_.path(QStringLiteral("configure/other.cfg"));
    uitest::write_file(other, kCfg);
    panel_.qconfFile_cfg_saved(other);  // read first, then written with the panel's fields
    EXPECT_EQ(entry_text(other, "LED"), "1");
    EXPECT_EQ(entry_text(other, "MANUFACTURE"), "Vantrex");

    LogCapture log;
    const QString missing = cwd_.path(QStringLiteral("configure/missing.cfg"));
    panel_.qconfFile_cfg_saved(missing);
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_TRUE(log.contains("missing.cfg"));
}

TEST_F(PgPanel, IdFieldsTakeHexDigitsOnly)
{
    for (QLineEdit* edit : {ui()->VID_lineEdit, ui()->PID_lineEdit, ui()->bcdDevice_lineEdit}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        edit->clear();
        QTest::keyClicks(edit, QStringLiteral("g1x-A2 zF93"));
        EXPECT_EQ(edit->text(), QStringLiteral("1A2F"));
    }
    ui()->Disk_IPS_lineEdit->clear();
    QTest::keyClicks(ui()->Disk_IPS_lineEdit, QStringLiteral("1a2"));
    EXPECT_EQ(ui()->Disk_IPS_lineEdit->text(), QStringLiteral("12"));
}

TEST(QSerialNumValidator, PrintableAsciiUpToTheMaximum)
{
    QSerialNumValidator v;
    v.setMaxLength(8);
    const struct {
        QString input;
        QValidator::State state;
    } cases[] = {
        {QStringLiteral("AB12-x_9"), QValidator::Acceptable}, {QString(), QValidator::Acceptable},
        {QStringLiteral("AB 12"), QValidator::Acceptable},    {QStringLiteral("AB12-x_9Z"), QValidator::Invalid},
        {QStringLiteral("\u00c4B"), QValidator::Invalid},     {QStringLiteral("A\tB"), QValidator::Invalid},
        {QStringLiteral("A\u007fB"), QValidator::Invalid},    {QStringLiteral("\u5e8f\u53f7"), QValidator::Invalid},
    };
    for (const auto& c : cases) {
        QString input = c.input;
        int pos = 0;
        EXPECT_EQ(v.validate(input, pos), c.state) << c.input.toStdString();
    }
    QString text = QStringLiteral("A\u00e9\tBCDEFGHIJK");
    v.fixup(text);
    EXPECT_EQ(text, QStringLiteral("ABCDEFGH"));
}

TEST(QSerialWidget, RejectedInputFlashesRed)
{
    QSerialWidget w;
    w.show();
    uitest::type(w.lineEdit(), QStringLiteral("AB\u00e9C"));
    EXPECT_EQ(w.text(), QStringLiteral("ABC"));
    EXPECT_TRUE(w.inputWasRejected());
    EXPECT_EQ(w.lineEdit()->styleSheet(), QStringLiteral("border: 2px solid red;"));
    EXPECT_TRUE(uitest::wait_for([&] { return w.lineEdit()->styleSheet().isEmpty(); }, 2000));
    // A paste longer than the maximum is refused as a whole.
    SerialNumber s;
    s.parse("ABC+0099");
    w.setSerial(s);
    w.lineEdit()->selectAll();
    w.lineEdit()->insert(QStringLiteral("0123456789"));
    EXPECT_EQ(w.text(), QStringLiteral("ABC0099"));
    w.clearInput();
    EXPECT_FALSE(w.inputWasRejected());
    EXPECT_TRUE(w.text().isEmpty());
}

// In bar-code mode each clear lets exactly one scan start one update; a scan with a
// refused character never starts one.
TEST_F(PgPanel, BarcodeScanTriggersOneUpdate)
{
    panel_.qconfFile_cfg_changed(cfg_, QString(), true);
    panel_.show();
    QLineEdit* field = panel_.serialWidget()->lineEdit();
    QSignalSpy trigger(&panel_, &QConfSettings::trigger_autoUpdate);

    QTest::keyClicks(field, QStringLiteral("ABC0100"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(trigger.count(), 0) << "not armed before the first clear";

    panel_.clear_serialNum(true);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(panel_.armed());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(trigger.count(), 0) << "an empty field starts nothing";

    uitest::type(field, QStringLiteral("AB\u00c70100"));  // one character refused
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(trigger.count(), 0);
    EXPECT_TRUE(field->text().isEmpty()) << "emptied for the next scan";
    EXPECT_TRUE(panel_.armed());

    QTest::keyClicks(field, QStringLiteral("ABC0100"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(trigger.count(), 1);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(trigger.count(), 1) << "one scan per clear";

    panel_.clear_serialNum(false);
    EXPECT_FALSE(panel_.armed());
    EXPECT_EQ(field->text(), QStringLiteral("ABC0100")) << "outside bar-code mode nothing is cleared";
}

}  // namespace
