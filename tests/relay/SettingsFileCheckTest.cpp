// What the settings file holds that the program does not read is named, with its line;
// sections of other programs and everything the program reads pass without a word.

#include <gtest/gtest.h>

#include <fstream>

#include "TempFolder.h"
#include "relay/RelaySettings.h"
#include "relay/SettingsFileCheck.h"

namespace kavrel::test {
namespace {

TEST(SettingsFileCheckTest, UnknownSectionsKeysAndValuesAreNamedWithTheirLine) {
    TempFolder folder;
    const std::string path = folder.File("Kavrel1.ini");
    const struct {
        const char* text;  // code page 932
        std::vector<std::string> warnings;
    } cases[] = {
        // Everything the program reads, spelled as the reader takes it.
        {"\xEF\xBB\xBF[tcpip1]\r\nport=4000\r\nSRV_CLI=SRV\r\nIP=\r\nBIND=\r\nALLOW=\r\nTLS=1\r\n"
         "CERT=c\r\nKEY=k\r\nCA=\r\nVERIFY=0\r\nRETRY=5\r\nHANDSHAKELIMIT=3\r\n"
         "[TCPIP2]\r\nSRV_CLI=CLI\r\n[POS]\r\nXPOS=-3\r\nYPOS=0\r\nWIDTH=1\r\nHEIGHT=1\r\n"
         "[START]\r\nCONECT=1\r\nICON=0\r\n[DATA]\r\nLISTSAVE=1\r\nDSPHEX=0\r\nSENDLIMIT=9\r\n"
         "PCAP=1\r\nHANDSHAKELIMIT=5\r\n[SETTING]\r\nDISABLE=0\r\n[RELAY]\r\nPAIR=0\r\n"
         "[SERVICE]\r\nMETRICS=127.0.0.1:9000\r\n; PROT=1\r\n",
         {}},
        // A serial channel's keys.
        {"[TCPIP2]\nSRV_CLI=SERIAL\nDEVICE=/dev/ttyUSB0\nBAUD=9600\nDATA=8\nPARITY=N\nSTOP=1\n"
         "FLOW=NONE\nDTR=1\nRTS=0\n",
         {}},
        // An RFC 2217 client: the serial keys without DEVICE.
        {"[TCPIP2]\nSRV_CLI=RFC2217\nIP=10.0.0.9\nPORT=2000\nBAUD=19200\nPARITY=E\nRETRY=5\n", {}},
        // Framing and decoding.
        {"[TCPIP1]\nFRAME=<CR><LF>\n[TCPIP2]\nFRAME=MODBUSTCP\nDECODE=MODBUS\n", {}},
        // Other programs' sections and keys are theirs.
        {"[Editor]\nPROT=1\nSRV_CLI=SVR\n[TCP]\nX=1\n", {}},
        // A section that looks like ours: a full-width digit, a channel that does not exist.
        {"[TCPIP1]\nPORT=1\n[TCPIP\x82\x50]\nBIND=10.0.0.1\n[\x82\x73\x82\x62\x82\x6f\x82\x68"
         "\x82\x6f"
         "2]\n[TCPIP3]\n",
         {path + ":3: unknown section [TCPIP１], not read",
          path + ":5: unknown section [ＴＣＰＩＰ2], not read",
          path + ":6: unknown section [TCPIP3], not read"}},
        {"[TCPIP1]\nPROT=4000\n[DATA]\nPCAPS=1\n",
         {path + ":2: unknown key PROT in [TCPIP1], not read",
          path + ":4: unknown key PCAPS in [DATA], not read"}},
        {"[TCPIP2]\nSRV_CLI=SVR\nTLS=yes\nVERIFY=no\n[RELAY]\nPAIR=1x\n[DATA]\nPCAP=on\n",
         {path + ":2: unknown value SRV_CLI=SVR in [TCPIP2], read as CLI",
          path + ":3: unknown value TLS=yes in [TCPIP2], read as 0",
          path + ":4: unknown value VERIFY=no in [TCPIP2], read as 1",
          path + ":6: unknown value PAIR=1x in [RELAY], read as 1",
          path + ":8: unknown value PCAP=on in [DATA], read as 0"}},
        {"PORT=1\n[TCPIP1]\n", {path + ":1: key PORT outside any section, not read"}},
        // A replay's keys, and one misspelt.
        {"[REPLAY]\nCAPTURE=a.pcap\nSTREAM=1\nCHANNEL=2\nSIDE=CLIENT\nTIMING=NOW\n", {}},
        {"[REPLAY]\nSTREEM=1\n", {path + ":2: unknown key STREEM in [REPLAY], not read"}},
        // The log's format: STAMP's units, whatever their case, and the two switches.
        {"[DATA]\nSTAMP=ms\nSTAMP=US\nSTAMP=s\nLISTTIME=1\n[RELAY]\nPAIRPEER=0\n", {}},
        {"[DATA]\nSTAMP=sec\nLISTTIME=on\n[RELAY]\nPAIRPEER=2\n",
         {path + ":2: unknown value STAMP=sec in [DATA], read as s",
          path + ":3: unknown value LISTTIME=on in [DATA], read as 0",
          path + ":5: unknown value PAIRPEER=2 in [RELAY], read as 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        EXPECT_EQ(SettingsFileWarnings(path), c.warnings);
    }
    EXPECT_EQ(SettingsFileWarnings(folder.File("none.ini")), std::vector<std::string>{});
}

// An editor's byte-order mark before the first section loses nothing of it: the listen
// address and the allowed peers are read.
TEST(SettingsFileCheckTest, AByteOrderMarkBeforeTheFirstSectionIsSkipped) {
    TempFolder folder;
    const std::string path = folder.File("Kavrel1.ini");
    std::ofstream(path, std::ios::binary)
        << "\xEF\xBB\xBF[TCPIP1]\r\nPORT=4100\r\nBIND=127.0.0.1\r\nALLOW=10.0.0.0/8\r\n";
    const RelaySettings settings = ReadRelaySettings(path);
    EXPECT_EQ(settings.values.Port(1), "4100");
    EXPECT_EQ(settings.values.Bind(1), "127.0.0.1");
    EXPECT_EQ(settings.values.Allow(1), "10.0.0.0/8");
}

}  // namespace
}  // namespace kavrel::test
