// The version-information dialog: its rows from the version record, and the journal of what it
// shows.
#include <openssl/crypto.h>

#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "app/AboutBox.h"

namespace {

// The product text is the first three parts joined by dots, then rev:# and the fourth. The file
// text pads the second and third parts to two digits and the first to four, then build:# and the
// fourth. For example, {3,1,1,5} gives 0003/01/01 build:#5. Wider values keep all their digits, as
// the 65535 row shows.
TEST(AboutBoxText, VersionRowsAreFormattedWithTheirPadding) {
    struct Row {
        int v[4];
        const char* product;
        const char* file;
    } rows[] = {
        {{3, 1, 1, 5}, "3.1.1 rev:#5", "0003/01/01 build:#5"},
        {{5, 7, 3, 1}, "5.7.3 rev:#1", "0005/07/03 build:#1"},
        {{2018, 9, 18, 12}, "2018.9.18 rev:#12", "2018/09/18 build:#12"},
        {{65535, 65535, 65535, 65535},
         "65535.65535.65535 rev:#65535",
         "65535/65535/65535 build:#65535"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(AboutBox::ProductVersionText(r.v), r.product);
        EXPECT_EQ(AboutBox::FileVersionText(r.v), r.file);
    }
}

// Drives the modal dialog through the session's script file, which answers OK, then checks the
// journal the dialog writes.
TEST(AboutBoxDialog, ShowsTheRecordAndEndsWithOk) {
    testenv::Session session;
    // Points this process's platform root at the session, so the dialog reads the script and
    // writes the journal there.
    session.Enter();
    Version version;
    version.productVersion[0] = 3;
    version.productVersion[1] = 1;
    version.productVersion[2] = 1;
    version.productVersion[3] = 5;
    version.fileVersion[0] = 2018;
    version.fileVersion[1] = 9;
    version.fileVersion[2] = 18;
    version.fileVersion[3] = 1;
    version.productName = "Product";
    version.legalCopyright = "(C) Maker";
    // No company name: the row is there with an empty value.
    testenv::WriteFile(session.PlatformRoot() / "ui/script.txt", "OK\n");
    AboutBox box(version);
    EXPECT_EQ(box.DoModal(), platform::IDOK);
    const std::string j = testenv::ReadFile(session.Journal());
    const std::string expected = std::string("dialog\topen\t100\tバージョン情報\n") +
                                 "dialog\tcontrol\t100\t1004\ttext\tProduct\tenabled\n";
    // rfind at 0 requires the journal to begin with the open line and the first control; the lines
    // below need only appear somewhere.
    EXPECT_EQ(j.rfind(expected, 0), 0u) << j;
    // Some entries span several journal lines, so a cell's name and value must follow one another
    // directly; the manufacturer row's value is empty.
    for (const std::string& line : std::vector<std::string>{
             "dialog\tcontrol\t100\t1006\ttext\t(C) Maker\tenabled\n",
             "dialog\tcontrol\t100\t1\tdefault\tOK\tenabled\n",
             "dialog\tcolumn\t100\t1003\t0\t名称\n",
             "dialog\tcolumn\t100\t1003\t1\t値／説明\n",
             "dialog\tcell\t100\t1003\t0\t0\t製造元\ndialog\tcell\t100\t1003\t0\t1\t\n",
             "dialog\tcell\t100\t1003\t1\t0\t製品バージョン\n"
             "dialog\tcell\t100\t1003\t1\t1\t3.1.1 rev:#5\n",
             "dialog\tcell\t100\t1003\t2\t0\tファイルバージョン\n"
             "dialog\tcell\t100\t1003\t2\t1\t2018/09/18 build:#1\n",
             "dialog\tcell\t100\t1003\t3\t0\tOpenSSLバージョン\n"
             "dialog\tcell\t100\t1003\t3\t1\t" +
                 std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n",
             std::string("dialog\tanswer\t100\tOK\tscript\ndialog\tclose\t100\t1\n"),
         })
        EXPECT_NE(j.find(line), std::string::npos) << line << "\n" << j;
    ASSERT_NE(box.list, nullptr);
    // The value column's width equals the byte length of the OpenSSL version text.
    EXPECT_EQ(box.list->ColumnWidth(1),
              static_cast<int>(std::string(OpenSSL_version(OPENSSL_VERSION)).size()));
}

}  // namespace
