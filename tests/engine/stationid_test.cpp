// The station's id on a line: made once at random beside the journal and kept, a copy of
// the station folder taking an id of its own, an id file that is no id file replaced, and
// the journal's issued serials ended as void only for the id they came under.
#include "stationid.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <filesystem>
#include <fstream>

#include "journal.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

QString journal_in(const TempDir& dir) { return QString::fromStdString(dir.file("bridgemp.db")); }

TEST(StationId, MadeOnceBesideTheJournalAndKept)
{
    TempDir dir("bridgemp-station");
    const QString journal = journal_in(dir);
    EXPECT_EQ(read_station_id(journal), QString()) << "reading makes nothing";
    EXPECT_FALSE(std::filesystem::exists(dir.file("bridgemp-station.id")));

    QString id, error, note;
    ASSERT_TRUE(station_id(journal, &id, &error, &note)) << error.toStdString();
    EXPECT_EQ(id.size(), 16);
    EXPECT_TRUE(note.contains(id)) << note.toStdString();
    // Qt names files with forward slashes on every system; the temporary folder's name has
    // the system's own separators.
    EXPECT_EQ(station_id_path(journal),
              QDir::fromNativeSeparators(QString::fromStdString(dir.file("bridgemp-station.id"))));
    EXPECT_TRUE(std::filesystem::exists(dir.file("bridgemp-station.id")));

    QString again;
    ASSERT_TRUE(station_id(journal, &again, &error, &note)) << error.toStdString();
    EXPECT_EQ(again, id);
    EXPECT_TRUE(note.isEmpty()) << note.toStdString();
    EXPECT_EQ(read_station_id(journal), id);

    // Another station folder on the same computer has an id of its own.
    TempDir other("bridgemp-station");
    QString theirs;
    ASSERT_TRUE(station_id(journal_in(other), &theirs, &error)) << error.toStdString();
    EXPECT_NE(theirs, id);
}

// A station folder copied whole (its journal and its id file) is another station: it
// takes an id of its own and says so, and the first folder keeps its id.
TEST(StationId, ACopiedStationFolderTakesAnIdOfItsOwn)
{
    TempDir first("bridgemp-station");
    QString id, error;
    ASSERT_TRUE(station_id(journal_in(first), &id, &error)) << error.toStdString();

    TempDir copy("bridgemp-station");
    std::filesystem::copy_file(first.file("bridgemp-station.id"), copy.file("bridgemp-station.id"));
    EXPECT_EQ(read_station_id(journal_in(copy)), QString()) << "an id made elsewhere is not this station's";
    QString copied, note;
    ASSERT_TRUE(station_id(journal_in(copy), &copied, &error, &note)) << error.toStdString();
    EXPECT_NE(copied, id);
    EXPECT_TRUE(note.contains("another place")) << note.toStdString();
    EXPECT_TRUE(note.contains(id)) << note.toStdString();

    QString kept;
    ASSERT_TRUE(station_id(journal_in(first), &kept, &error)) << error.toStdString();
    EXPECT_EQ(kept, id);
}

// An id file that holds no id is replaced by a good one; a folder where no file can be
// written fails with the system's words and no id.
TEST(StationId, AFileThatIsNoIdFileIsReplacedAndAnUnwritableFolderSaysSo)
{
    TempDir dir("bridgemp-station");
    const QString journal = journal_in(dir);
    for (const char* bad : {"", "id=xyz\n", "id=0123456789abcdefff\n", "\x01\x02garbage"}) {
        SCOPED_TRACE(bad);
        std::ofstream(dir.file("bridgemp-station.id"), std::ios::binary) << bad;
        QString id, error;
        ASSERT_TRUE(station_id(journal, &id, &error)) << error.toStdString();
        EXPECT_EQ(id.size(), 16);
        EXPECT_EQ(read_station_id(journal), id);
    }

    // The journal's "folder" is a file: nothing can be made in it.
    const std::string file = dir.file("plain-file");
    std::ofstream(file) << "x";
    const QString inside = QString::fromStdString(file + "/bridgemp.db");
    QString id, error;
    EXPECT_FALSE(station_id(inside, &id, &error));
    EXPECT_TRUE(id.isEmpty());
    EXPECT_TRUE(error.contains("cannot be written")) << error.toStdString();
}

// The journal ends as void only the issued serials of the id given: those of another id
// (the journal came with a copied folder) and written ones stay; marks of a journal of
// before ids count as this station's.
TEST(StationId, TheJournalVoidsOnlyTheIssuedSerialsOfItsOwnId)
{
    TempDir dir("bridgemp-station");
    Journal journal;
    QString error;
    ASSERT_TRUE(journal.open(journal_in(dir), &error)) << error.toStdString();
    ASSERT_TRUE(journal.mark_serial("S1", "issued", &error, "aaaaaaaaaaaaaaaa"));
    ASSERT_TRUE(journal.mark_serial("S2", "issued", &error, "bbbbbbbbbbbbbbbb"));
    ASSERT_TRUE(journal.mark_serial("S3", "issued", &error));  // no id (a journal of before)
    ASSERT_TRUE(journal.mark_serial("S4", "issued", &error, "aaaaaaaaaaaaaaaa"));
    ASSERT_TRUE(journal.mark_serial("S4", "written", &error));
    EXPECT_EQ(journal.void_issued_marks("aaaaaaaaaaaaaaaa", &error), 2) << error.toStdString();

    QMap<QString, QString> waiting;
    for (const Journal::SerialMark& m : journal.unacknowledged_marks(10, &error))
        waiting.insert(m.serial, m.state);
    const QMap<QString, QString> expected{{"S1", "void"}, {"S3", "void"}, {"S4", "written"}};
    EXPECT_EQ(waiting, expected);
    EXPECT_EQ(journal.void_issued_marks("bbbbbbbbbbbbbbbb", &error), 1);
}

}  // namespace
