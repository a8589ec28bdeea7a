// DECODE=<file>.lua through the relay: a good decoder's 解析 line after each ->受 line, and a
// decoder that raises, loops, allocates without end, returns the wrong type, cannot be
// compiled or reaches outside its sandbox switched off with one *ER* line, the relay
// answering round trips meanwhile and losing nothing.

#include <fstream>
#include <string>
#include <vector>

#include "RelayFixture.h"
#include "TempFolder.h"

namespace kavrel::test {
namespace {

class LuaDecodeTest : public RelayTest {
  protected:
    std::vector<std::string> Starting(const std::string& head) const {
        std::vector<std::string> found;
        for (const std::string& line : log.lines) {
            if (line.starts_with(head)) found.push_back(line);
        }
        return found;
    }
};

TEST_F(LuaDecodeTest, AFailingDecoderIsSwitchedOffAndTheRelayGoesOn) {
    TempFolder folder;
    struct Case {
        const char* name;
        const char* script;
        const char* said;  // the *ER* line's end; null: a good decoder
        bool atOpen;       // said as the channel opens (a channel line), not on a message
    };
    const Case cases[] = {
        {"good", "function decode(b) return 'cmd=' .. b:sub(2, 3), {len = #b} end", nullptr, false},
        {"raises", "function decode() error('boom') end",
         "DECODE=bad.lua: エラー: bad.lua:1: boom。このチャネルの解析をオフにしました。", false},
        {"loops", "function decode() while true do end end",
         "DECODE=bad.lua: 命令数が上限(1000000)に達しました。このチャネルの解析をオフにしました。",
         false},
        {"allocates",
         "function decode() local t = {} while true do t[#t + 1] = string.rep('x', 4096) end end",
         "DECODE=bad.lua: メモリが上限(8MiB)に達しました。このチャネルの解析をオフにしました。",
         false},
        {"wrong type", "function decode() return {} end",
         "DECODE=bad.lua: decodeの戻り値が正しくありません: summary "
         "table。このチャネルの解析をオフにしました。",
         false},
        {"syntax error", "function decode( end",
         "DECODE=bad.lua: 読み込めません: bad.lua:1: <name> or '...' expected near "
         "'end'。このチャネルの解析をオフにしました。",
         true},
        {"io", "function decode() return io.read() end",
         "attempt to index a nil value (global 'io')", false},
        {"os", "function decode() return os.time() end", "(global 'os')", false},
        {"require", "function decode() return require('os') end", "(global 'require')", false},
        {"debug", "function decode() return debug.traceback() end", "(global 'debug')", false},
        {"binary load", "assert(load(string.dump(function() end)))\nfunction decode() end",
         "attempt to load a binary chunk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay->DisconnectAll();
        log.Clear();
        const std::string name = c.said == nullptr ? "good.lua" : "bad.lua";
        std::ofstream(folder.File(name), std::ios::binary) << c.script;
        window.values.folder = folder.File("");
        window.values.Of(1).frame = "STXETX";
        window.values.Of(1).decode = name;
        const int port1 = ServerChannel(1);
        const int port2 = ServerChannel(2);
        relay->ConnectAll();
        Settle();
        ASSERT_TRUE(Running());
        const int client = Join(1, port1);
        const int device = Join(2, port2);
        // Two telegrams: the first meets the decoder, the second one switched off.
        for (const std::string request : {"\x02RD1\x03", "\x02RD2\x03"}) {
            ASSERT_TRUE(SendAll(client, request));
            EXPECT_EQ(ReadUntil(device, request.size()), request);
            ASSERT_TRUE(SendAll(device, "OK"));
            EXPECT_EQ(ReadUntil(client, 2), "OK");
        }
        const std::vector<std::string> errors = Starting("*ER* 1=");
        const std::vector<std::string> decoded = Starting("解析 1=");
        EXPECT_EQ(Starting("->受 1=").size(), 2u);
        if (c.said == nullptr) {
            EXPECT_TRUE(errors.empty()) << errors.front();
            ASSERT_EQ(decoded.size(), 2u);
            EXPECT_TRUE(decoded[0].ends_with(")cmd=RD len=5")) << decoded[0];
            continue;
        }
        EXPECT_TRUE(decoded.empty());
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.said), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].find("1=SERVER") != std::string::npos, c.atOpen) << errors[0];
    }
}

// DECODE= relative to the settings file's folder, as both programs read it.
TEST_F(LuaDecodeTest, ARelativeFileIsReadFromTheSettingsFolder) {
    TempFolder folder;
    std::ofstream(folder.File("t.lua")) << "function decode(b) return 'n=' .. #b end";
    window.values.folder = folder.File("");
    window.values.Of(1).decode = "t.lua";
    const int port1 = ServerChannel(1);
    ServerChannel(2);
    relay->ConnectAll();
    Settle();
    const int client = Join(1, port1);
    ASSERT_TRUE(SendAll(client, "abc"));
    ASSERT_TRUE(Run([&] { return !Starting("解析 1=").empty(); }));
    EXPECT_TRUE(Starting("解析 1=")[0].ends_with(")n=3"));
    EXPECT_TRUE(Starting("*ER*").empty());
}

}  // namespace
}  // namespace kavrel::test
