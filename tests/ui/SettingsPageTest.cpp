// The 設定 page: what only the settings file set before, refused with its reason where kavreld
// would not read it as written (the file then untouched), otherwise written to the file, read
// back by the relay's own readers and kept by the window's writing at its end.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "UiFixture.h"
#include "relay/RelaySettings.h"
#include "relay/SettingsFileCheck.h"
#include "ui/SettingsPage.h"

namespace kavrel::test {
namespace {

// These tests drive the page through its own widgets and judge it by the file: a value is typed,
// Save() called, and the file's text compared with the text read just before. Each test has one
// table whose rows share one page and one file, so the order counts. Refused rows come first and
// must leave the file as it was; taken rows follow and add up in it. Reload() before each row puts
// the file's values back into the fields. After the loop the file is read with ReadSharedSettings
// and SettingsFileWarnings, not through the page.
class SettingsPageTest : public UiTest {};

TEST_F(SettingsPageTest, RefusesWhatKavreldRefusesAndWritesTheRest) {
    // Written before Open(), so the page starts from these values. The remark line must survive
    // the saves, and RETRY=5 is the value a later row replaces.
    WriteSettingsText("; mine\n[TCPIP1]\nPORT=4000\nRETRY=5\n[DATA]\nLISTSAVE=0\n");
    const std::string path = dir_ + "/Kavrel1.ini";
    MainWindow& dlg = Open();
    dlg.ShowSettingsPage();
    SettingsPage* page = dlg.SettingsView();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Retry(1)->text(), "5") << "read from the file";

    // A row sets just one of the two member pointers and leaves the other nullptr. `why` is both
    // the expected outcome and a part of the status text: "RETRY not a number" types "5s" into
    // Retry(1), must fail, and must show "RETRY (1) は".
    const struct {
        const char* what;
        QLineEdit* (SettingsPage::*field)() const;
        // Takes a channel number; the loop below passes 1.
        QLineEdit* (SettingsPage::*channelField)(int) const;
        const char* value;
        const char* why;  // empty: taken
    } cases[] = {
        {"HISTORY below its least", &SettingsPage::History, nullptr, "100", "HISTORY は 200"},
        {"HISTORY not a number", &SettingsPage::History, nullptr, "lots", "HISTORY は 200"},
        {"SENDLIMIT negative", &SettingsPage::SendLimit, nullptr, "-3", "SENDLIMIT は"},
        {"RETRY not a number", nullptr, &SettingsPage::Retry, "5s", "RETRY (1) は"},
        {"ALLOW an entry kavreld cannot read", nullptr, &SettingsPage::Allow, "127.0.0.1, abc",
         "「abc」"},
        {"ALLOW a network too wide", nullptr, &SettingsPage::Allow, "10.0.0.0/33", "10.0.0.0/33"},
        {"BIND with a blank", nullptr, &SettingsPage::Bind, "127.0.0 .1", "BIND"},
        {"HISTORY", &SettingsPage::History, nullptr, "5000", ""},
        {"ALLOW", nullptr, &SettingsPage::Allow, "127.0.0.1, 192.168.0.0/16", ""},
        {"BIND", nullptr, &SettingsPage::Bind, "127.0.0.1", ""},
        {"RETRY", nullptr, &SettingsPage::Retry, "0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a refused value would stay in its field and fail the next row too: "lots"
        // in HISTORY would still be there when the SENDLIMIT row is saved.
        page->Reload();
        QLineEdit* field = c.field ? (page->*c.field)() : (page->*c.channelField)(1);
        field->setText(QString::fromUtf8(c.value));
        // Read after the field is set and right before Save(), so a difference can come from
        // Save() alone.
        const std::string before = ReadWholeFile(path);
        const bool saved = page->Save();
        EXPECT_EQ(saved, *c.why == '\0') << page->Status()->text().toStdString();
        // Branches on what happened, not on what the row expects. A taken row that is wrongly
        // refused has an empty `why`, which each text contains, so the comparison above is what
        // reports it.
        if (!saved) {
            EXPECT_TRUE(page->Status()->text().contains(QString::fromUtf8(c.why)))
                << page->Status()->text().toStdString();
            EXPECT_EQ(ReadWholeFile(path), before) << "nothing written";
        }
    }
    // No Reload() here: this save builds on the last row's. The 1 is a position in the combo box,
    // not a number of digits; it is read back as 3 below.
    page->Stamp()->setCurrentIndex(1);
    page->PairPeer()->setChecked(true);
    ASSERT_TRUE(page->Save()) << page->Status()->text().toStdString();

    // As kavreld reads the file now: no finding, and every value as given.
    EXPECT_TRUE(SettingsFileWarnings(path).empty());
    // A fresh object, so the values below come from the file and not from the page's widgets.
    SettingsValues read;
    ReadSharedSettings(read, path);
    EXPECT_EQ(read.historyLines, 5000);
    EXPECT_EQ(read.stampDigits, 3);
    EXPECT_EQ(read.pairPeer, 1);
    EXPECT_EQ(read.Retry(1), 0);
    // With value_or a missing key fails as an empty text instead of being read through an empty
    // optional.
    EXPECT_EQ(read.Bind(1).value_or(""), "127.0.0.1");
    EXPECT_EQ(read.Allow(1).value_or(""), "127.0.0.1, 192.168.0.0/16");
    // The raw text shows what the readers do not tell: remark lines, and keys that are absent.
    const std::string text = ReadWholeFile(path);
    EXPECT_NE(text.find("; mine"), std::string::npos) << "other lines kept";
    EXPECT_EQ(text.find("SENDLIMIT"), std::string::npos) << "an empty field writes no key";
    EXPECT_EQ(text.find("RETRY=5"), std::string::npos) << "RETRY=0 put the 5 away";

    // The window's own writing at its end keeps what the page wrote.
    prompter_.exitAnswer = DialogPrompter::ExitAnswer::Yes;
    // Closing asks the exit question through prompter_, so the answer has to be set before this
    // call.
    dlg.close();
    // A second object, so a value read before the close cannot stand in for a key the close lost.
    SettingsValues after;
    ReadSharedSettings(after, path);
    EXPECT_EQ(after.Allow(1).value_or(""), "127.0.0.1, 192.168.0.0/16");
    EXPECT_EQ(after.Retry(1), 0);
}

// A channel's FRAME, DECODE and TLS keys, refused where the channel would not open with them
// (the reason its *ER* line would give), and written where it would.
TEST_F(SettingsPageTest, RefusesAFramingDecoderOrTlsSetUpTheChannelCannotOpenWith) {
    const std::string folder = dir_;
    // Makes a self-signed certificate and its key, without a passphrase, in the test's own folder.
    // Being made at each run, its two days of validity are enough. The single quotes keep a folder
    // name with blanks together in the shell.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -keyout '" +
        folder + "/k.key' -out '" + folder + "/k.pem' 2>/dev/null";
    // Needs the openssl tool on the path. Its messages are thrown away, so the exit status is the
    // one sign of failure, and the TLS rows mean nothing without the two files.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Channel 2 is the client, and channel 1 serves as the server of the TLS rows that need a
    // certificate.
    WriteSettingsText("[TCPIP1]\nPORT=4000\n[TCPIP2]\nSRV_CLI=CLI\nIP=127.0.0.1\nPORT=4001\n");
    const std::string path = dir_ + "/Kavrel1.ini";
    MainWindow& dlg = Open();
    dlg.ShowSettingsPage();
    SettingsPage* page = dlg.SettingsView();
    ASSERT_NE(page, nullptr);
    struct Case {
        const char* what;
        int channel;
        const char* frame;
        const char* decode;
        bool tls;
        // "PEM" and "KEY" stand for the two paths made at run time; other texts are used as they
        // are.
        const char* cert;
        const char* minVersion;
        const char* why;  // empty: taken
    };
    const std::string pem = folder + "/k.pem";
    const std::string key = folder + "/k.key";
    // The last row leaves FRAME empty after the row before it wrote MODBUSTCP, so it also shows
    // that clearing a field takes the value out again.
    const Case cases[] = {
        {"FRAME unreadable", 1, "LEN:x", "", false, "", "", "FRAME=LEN:x"},
        {"DECODE unknown", 1, "MODBUSTCP", "FOO", false, "", "", "DECODE=FOO"},
        {"DECODE=MODBUS unframed", 2, "", "MODBUS", false, "", "", "チャネル2"},
        {"TLS server without its files", 1, "", "", true, "/nonexistent.pem", "", "TLS: "},
        {"TLS server with a key for a certificate", 1, "", "", true, "KEY", "", "TLS: "},
        {"TLS version kavreld refuses", 2, "", "", true, "", "1.1", "MINVERSION=1.1"},
        {"framed and decoded", 1, "MODBUSTCP", "MODBUS", false, "", "", ""},
        {"TLS server with its certificate", 1, "", "", true, "PEM", "1.3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Also resets the channel the coming row does not touch. Otherwise the refused 1.1 on
        // channel 2 would still be there when the next row saves channel 1.
        page->Reload();
        const int n = c.channel;
        page->Frame(n)->setText(QString::fromUtf8(c.frame));
        page->Decode(n)->setText(QString::fromUtf8(c.decode));
        page->Tls(n)->setChecked(c.tls);
        // Compared as std::string because == on two char pointers compares addresses. "KEY" hands
        // the key file over as the certificate: a file that exists but holds no certificate.
        const std::string cert = std::string(c.cert) == "PEM"   ? pem
                                 : std::string(c.cert) == "KEY" ? key
                                                                : c.cert;
        page->TlsKey(n, "CERT")->setText(QString::fromStdString(cert));
        // The key follows `tls` and is the same file in each TLS row, so those rows differ by
        // certificate, version and channel alone.
        page->TlsKey(n, "KEY")->setText(c.tls ? QString::fromStdString(key) : QString());
        page->TlsKey(n, "MINVERSION")->setText(QString::fromUtf8(c.minVersion));
        const std::string before = ReadWholeFile(path);
        const bool saved = page->Save();
        EXPECT_EQ(saved, *c.why == '\0') << page->Status()->text().toStdString();
        if (!saved) {
            EXPECT_TRUE(page->Status()->text().contains(QString::fromUtf8(c.why)))
                << page->Status()->text().toStdString();
            EXPECT_EQ(ReadWholeFile(path), before) << "nothing written";
        }
    }
    // As kavreld reads the file now.
    SettingsValues read;
    ReadSharedSettings(read, path);
    // value_or lets both an absent key and an empty one pass as cleared.
    EXPECT_EQ(read.Of(1).frame.value_or(""), "") << "the last case cleared it";
    EXPECT_TRUE(read.UsesTls(1));
    EXPECT_EQ(read.Tls(1).cert.value_or(""), pem);
    EXPECT_EQ(read.Tls(1).minVersion.value_or(""), "1.3");
    EXPECT_TRUE(SettingsFileWarnings(path).empty());
}

}  // namespace
}  // namespace kavrel::test
