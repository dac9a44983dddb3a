// The CSV result log: file layout, quoting, file names that stay inside the log folder,
// whole records under concurrent writers, the custom-call argument form.
#include <QDir>
#include <QFile>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "csvrow.h"
#include "testutil.h"

namespace {

using testutil::LogCapture;
using testutil::TempDir;

// Binary mode keeps the line ends as they are on disk, which is why expected texts go through
// native_text. A file that can't be opened reads as an empty string.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log folder is a subfolder of the scratch folder, so a file that escapes it by one level
// lands where a test can see it. The folder is not made here; the first write has to create it.
class CsvRowTest : public ::testing::Test {
protected:
    CsvRowTest() : dir("bridgemp-csv") { row.folder = QString::fromStdString(dir.file("csv_log")); }
    std::string path(const QString& name) const { return dir.file("csv_log/" + name.toStdString()); }

    TempDir dir;
    CSVRow row;
};

TEST_F(CsvRowTest, NewRowHoldsSeventeenEmptyColumnsInBitOrder)
{
    ASSERT_EQ(row.columns.size(), 17);
    // Keys are single bits in rising order, 1, 2, 4 and so on; the seventeenth is 65536. Column
    // order in the file follows from this.
    quint32 expected = 1;
    for (auto it = row.columns.constBegin(); it != row.columns.constEnd(); ++it, expected <<= 1) {
        EXPECT_EQ(it.key(), expected);
        EXPECT_TRUE(it->value.isEmpty());
    }
    EXPECT_TRUE(row.file_name.isEmpty());
    // A new row has no folder of its own, so the caller must set one, as the fixture does.
    EXPECT_TRUE(CSVRow().folder.isEmpty());
}

TEST_F(CsvRowTest, DefaultMaskWritesTheNineDefaultColumns)
{
    row.file_name = "S1.csv";
    row.setValue(CSV_DATE, "2024/05/01");
    row.setValue(CSV_PRODUCT, "QX5840");
    row.setValue(CSV_SERIALNUM, "0001");
    row.setValue(CSV_DEVICE_PATH, "\\\\.\\PHYSICALDRIVE3");  // not in the mask
    row.setValue(CSV_RESULT_FW, "Pass");
    ASSERT_TRUE(row.write(CSV_DEFAULT_MASK));
    // Unset columns keep their place: after 0001, the third field, four commas lead to Pass as the
    // seventh, and two more close the nine. The device path appears in neither line.
    EXPECT_EQ(read_all(path("S1.csv")),
              testutil::native_text("Date,Product,Serial Number,Read Device FW Version,MP Write FW Version,USB Speed,"
                                    "FW Update Result,PG Result,Disk Format Result\n"
                                    "2024/05/01,QX5840,0001,,,,Pass,,\n"));
}

TEST_F(CsvRowTest, MaskZeroCreatesTheFileAndLeavesAnExistingOneAlone)
{
    row.file_name = "empty.csv";
    // An empty mask is a success, not an error: the file is made, without even a header line.
    ASSERT_TRUE(row.write(0));
    ASSERT_TRUE(std::filesystem::exists(path("empty.csv")));
    EXPECT_EQ(std::filesystem::file_size(path("empty.csv")), 0u);

    row.file_name = "kept.csv";
    row.setValue(CSV_DATE, "x");
    ASSERT_TRUE(row.write(CSV_DATE));
    const std::string before = read_all(path("kept.csv"));
    // The same call on a file with content must neither truncate it nor add a blank line.
    ASSERT_TRUE(row.write(0));
    EXPECT_EQ(read_all(path("kept.csv")), before);
}

TEST_F(CsvRowTest, SecondRecordUnderOneSerialRepeatsTheHeader)
{
    row.file_name = "twice.csv";
    row.setValue(CSV_SERIALNUM, "0007");
    row.setValue(CSV_RESULT_PG, "Pass");
    ASSERT_TRUE(row.write(CSV_SERIALNUM | CSV_RESULT_PG));
    row.setValue(CSV_RESULT_PG, "Fail");
    // Each write appends its own header and record. The mask may differ between writes, so every
    // record carries the header that explains it.
    ASSERT_TRUE(row.write(CSV_SERIALNUM | CSV_RESULT_PG));
    EXPECT_EQ(read_all(path("twice.csv")),
              testutil::native_text("Serial Number,PG Result\n0007,Pass\nSerial Number,PG Result\n0007,Fail\n"));
}

TEST(CsvFieldTest, ValuesThatWouldShiftColumnsAreEnclosed)
{
    // A comma, quote, line feed or carriage return causes enclosing, and inner quotes are doubled:
    // QX"58"40 becomes "QX""58""40". Semicolons and blanks do not count as separators.
    const struct {
        const char* value;
        const char* field;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"QX\"58\"40", "\"QX\"\"58\"\"40\""},
        {"a,b", "\"a,b\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"semi;colon space", "semi;colon space"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSVRow::file_field(QString::fromUtf8(c.value)).toStdString(), c.field) << c.value;
}

TEST_F(CsvRowTest, QuotedValuesKeepTheRecordToItsColumns)
{
    row.file_name = "q.csv";
    // Holds both a quote and a comma; unquoted, the comma would push the serial number into a
    // third column.
    row.setValue(CSV_PRODUCT, "Disk \"Pro\", 2TB");
    row.setValue(CSV_SERIALNUM, "A1");
    ASSERT_TRUE(row.write(CSV_PRODUCT | CSV_SERIALNUM));
    EXPECT_EQ(read_all(path("q.csv")), testutil::native_text("Product,Serial Number\n\"Disk \"\"Pro\"\", 2TB\",A1\n"));
}

TEST(CsvFileNameTest, SerialNumbersBecomeNamesInsideTheFolder)
{
    // Leading dots and characters outside the allowed set each become one underscore: "../x" gives
    // two for the dots and one for the slash. Inner dots stay. Reserved Windows device names get
    // an underscore in front, in any case and also before an extension, while COM without a digit
    // is an ordinary name. A serial with nothing usable gets the fixed name.
    const struct {
        const char* serial;
        const char* name;
    } cases[] = {
        {"0001", "0001.csv"},
        {"ABC-12_x.y", "ABC-12_x.y.csv"},
        {"../x", "___x.csv"},
        {".hidden", "_hidden.csv"},
        {"...a.b", "___a.b.csv"},
        {"n/a", "n_a.csv"},
        {"a\\b:c", "a_b_c.csv"},
        {"", "no_serial.csv"},
        {".", "no_serial.csv"},
        {"..", "no_serial.csv"},
        {"CON", "_CON.csv"},
        {"nul", "_nul.csv"},
        {"Com7", "_Com7.csv"},
        {"LPT1.x", "_LPT1.x.csv"},
        {"COM", "COM.csv"},
        {"CONSOLE", "CONSOLE.csv"},
        {"s\xc3\xa9rie 1", "s_rie_1.csv"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSVRow::file_name_for_serial(QString::fromUtf8(c.serial)).toStdString(), c.name) << c.serial;
}

TEST_F(CsvRowTest, HostileSerialsWriteOnlyInsideTheFolder)
{
    const char* serials[] = {"../x", "n/a", "CON", "", "..", "/etc/passwd", "..\\..\\y"};
    for (const char* s : serials) {
        row.file_name = CSVRow::file_name_for_serial(QString::fromUtf8(s));
        // The record keeps the serial as read; just the file name is altered.
        row.setValue(CSV_SERIALNUM, QString::fromUtf8(s));
        EXPECT_TRUE(row.write(CSV_SERIALNUM)) << s;
    }
    // The scratch folder holds the log folder and nothing else; the log folder only files.
    std::set<std::string> top;
    // Listed one level up, where a name starting with "../" would have put its file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        top.insert(e.path().filename().string());
    EXPECT_EQ(top, std::set<std::string>{"csv_log"});
    size_t files = 0;
    // The recursive walk would also find a subfolder made from a separator inside a serial.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "csv_log")) {
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        ++files;
    }
    EXPECT_EQ(files, 6u);  // "" and ".." share the fixed name
}

TEST_F(CsvRowTest, NameWithASeparatorIsRefusedAndLogged)
{
    LogCapture log;
    row.file_name = "../escape.csv";
    // Here the name is set directly, past file_name_for_serial, so write() has to refuse the
    // separator by itself.
    EXPECT_FALSE(row.write(CSV_ALL_COLUMNS));
    EXPECT_FALSE(std::filesystem::exists(dir.file("escape.csv")));
    // The source as written, not through its constant: the log's readers know a refused
    // CSV write by it.
    EXPECT_TRUE(LogCapture::contains("CSVRow::write"));
}

TEST_F(CsvRowTest, UnwritableFolderFailsWithALogLine)
{
    LogCapture log;
    // A plain file takes the folder's name, so the folder can't be created. The temporary stream
    // closes at the end of the statement, before the write is tried.
    std::ofstream(dir.file("csv_log")) << "a file, not a folder";
    row.file_name = "x.csv";
    EXPECT_FALSE(row.write(CSV_DEFAULT_MASK));
    // Pinned as written: the log's readers know a failed CSV write by its source.
    EXPECT_EQ(LogCapture::count("[CRITICAL]CSVRow::write"), 1u);
}

TEST_F(CsvRowTest, ConcurrentWritersKeepEachRecordsLinesTogether)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // Every thread works on its own copy, so the file is the one thing the writers share.
            // The original row is just read meanwhile.
            CSVRow mine = row;
            mine.file_name = "shared.csv";
            for (int i = 0; i < kRecords; ++i) {
                mine.setValue(CSV_SERIALNUM, QString("T%1-%2").arg(t).arg(i));
                // The letter belongs to the thread, a for 0 up to h for 7, and 200 of them make a
                // mixed record easy to spot.
                mine.setValue(CSV_PRODUCT, QString(200, QChar('a' + t)));
                mine.write(CSV_PRODUCT | CSV_SERIALNUM);
            }
        });
    }
    // All writers must be done before the file is read, and the threads use the fixture through
    // this.
    for (std::thread& th : threads)
        th.join();
    QFile f(QString::fromStdString(path("shared.csv")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
    // A header and a record for each of 8 times 40 writes: 640 lines. A lost write shows here,
    // since the threads do not check the result.
    ASSERT_EQ(lines.size(), 2 * kThreads * kRecords);
    for (int i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i], "Product,Serial Number");
        const QStringList fields = lines[i + 1].split(',');
        ASSERT_EQ(fields.size(), 2);
        // Takes the thread number out of the serial: in "T3-17" the dash is at 2, so mid(1, 1)
        // gives 3 and the product must be all d.
        const int t = fields[1].mid(1, fields[1].indexOf('-') - 1).toInt();
        EXPECT_EQ(fields[0], QString(200, QChar('a' + t)));
    }
}

TEST(CsvArgumentsTest, EveryColumnBecomesOneQuotedArgument)
{
    CSVRow row;
    row.setValue(CSV_DEVICE_PATH, "\\\\.\\PHYSICALDRIVE2");
    row.setValue(CSV_PRODUCT, "say \"hi\" %1");
    row.setValue(CSV_RESULT_CUSTOMCALL, "Fail");
    const QStringList args = row.to_arguments();
    // Empty columns are passed too, so an argument's position does not depend on which values are
    // set.
    ASSERT_EQ(args.size(), 17);
    EXPECT_EQ(args.first(), "--device_path=\"\\\\.\\PHYSICALDRIVE2\"");
    // Inner quotes are not doubled here, unlike in the file, and the %1 in the value must come
    // through without being taken for a placeholder.
    EXPECT_EQ(args[4], "--product=\"say \"hi\" %1\"");
    EXPECT_EQ(args[1], "--date=\"\"");
    EXPECT_EQ(args.last(), "--result_customcall=\"Fail\"");
}

}  // namespace
