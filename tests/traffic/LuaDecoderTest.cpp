// Lua decoders: what decode() returns becomes a summary, and a decoder that raises, loops,
// allocates without end, returns the wrong thing, cannot be compiled or reaches outside its
// sandbox fails with the reason; the documented examples decode their sample telegrams.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "TempFolder.h"
#include "platform/Cp932.h"
#include "traffic/LuaDecoder.h"

namespace kavrel::test {
namespace {

using Kind = LuaDecoder::Fault::Kind;

// What is left of one run once its decoder is gone. `loaded` tells a script refused by Load from
// one whose decode() failed, as both set `fault`; loaded with neither summary nor fault means
// decode() returned nil.
struct Result {
    std::optional<std::string> summary;
    std::optional<LuaDecoder::Fault> fault;
    bool loaded = false;
};

// Loads a fresh decoder for each call, so no Lua global survives from one case to the next. The
// script is named t.lua to Lua whatever its path, which is why the expected details begin with
// t.lua:1:.
Result DecodeOnce(const std::string& path, const std::string& message,
                  const LuaContext& context = {}) {
    Result result;
    LuaDecoder::Fault fault;
    // Load answers null on failure and gives the reason through `fault`, which is read only in
    // that case.
    std::unique_ptr<LuaDecoder> decoder = LuaDecoder::Load(path, "t.lua", &fault);
    if (decoder == nullptr) {
        result.fault = fault;
        return result;
    }
    result.loaded = true;
    const LuaDecoder::Outcome outcome = decoder->Decode(
        reinterpret_cast<const unsigned char*>(message.data()), message.size(), context);
    result.summary = outcome.summary;
    result.fault = outcome.fault;
    return result;
}

std::string Write(TempFolder& folder, const std::string& name, const std::string& script) {
    // The temporary stream below is destroyed at the end of its statement, so the script is
    // flushed and closed before Load opens it. Writing the same name again replaces the earlier
    // script.
    const std::string path = folder.File(name);
    std::ofstream(path, std::ios::binary) << script;
    return path;
}

TEST(LuaDecoderTest, EachDecoderGivesItsSummaryOrItsFault) {
    TempFolder folder;
    struct Case {
        const char* name;
        std::string script;
        bool loads;
        std::optional<Kind> fault;    // none: a summary
        const char* summaryOrDetail;  // the summary, or a part of the fault's detail
    };
    // In the first case "hello" gives n=5, and the fields follow sorted by key, since Lua promises
    // no order for a table. Details such as global 'io' are the end of Lua's own message for using
    // a nil value, so the names kept from the sandbox are plain nil; that is why `print or decode`
    // yields the decode function. A script that catches the instruction error with pcall must
    // still be ended. A refused load() raises nothing: it returns nil and the reason, which the
    // script hands back as its summary.
    const Case cases[] = {
        {"summary and fields",
         "function decode(b, d, c) return 'n=' .. #b, {z='last', a=1, f=1.5, t=true, "
         "ch=c.channel, s=tostring(c.server), dir=d} end",
         true, std::nullopt, "n=5 a=1 ch=2 dir=2 f=1.5 s=true t=true z=last"},
        {"fields alone", "function decode() return '', {k='v'} end", true, std::nullopt, "k=v"},
        {"nil: no line", "function decode() return nil end", true, std::nullopt, nullptr},
        {"the context",
         "function decode(b, d, c) return c.peer .. ' ' .. c.port .. ' ' .. "
         "c.connection .. ' ' .. c.rt end",
         true, std::nullopt, "127.0.0.1 5020 9 1.5"},
        {"text load works",
         "local f = load('return 40 + 2') function decode() return tostring(f()) end", true,
         std::nullopt, "42"},
        {"raises", "function decode() error('boom') end", true, Kind::Raised, "t.lua:1: boom"},
        {"raises a table", "function decode() error({}) end", true, Kind::Raised, "table"},
        {"loops", "function decode() while true do end end", true, Kind::Instructions, ""},
        {"loops past its own pcall",
         "function decode() while true do pcall(function() while true do end end) end end", true,
         Kind::Instructions, ""},
        {"allocates",
         "function decode() local t = {} while true do t[#t + 1] = string.rep('x', 4096) end end",
         true, Kind::Memory, ""},
        {"one huge string", "function decode() return string.rep('x', 1 << 30) end", true,
         Kind::Memory, ""},
        {"a number", "function decode() return 42 end", true, Kind::WrongType, "summary number"},
        {"fields not a table", "function decode() return 'x', 'y' end", true, Kind::WrongType,
         "fields string"},
        {"a field of a function", "function decode() return 'x', {f=print or decode} end", true,
         Kind::WrongType, "field f function"},
        {"a key not a string", "function decode() return 'x', {1} end", true, Kind::WrongType,
         "field key number"},
        {"syntax error", "function decode( return end", false, Kind::Compile, "t.lua:1:"},
        {"no decode", "x = 1", false, Kind::NoFunction, ""},
        {"top level raises", "error('at load')", false, Kind::Raised, "at load"},
        {"top level loops", "while true do end", false, Kind::Instructions, ""},
        {"io", "function decode() return io.open('/etc/passwd'):read('a') end", true, Kind::Raised,
         "global 'io'"},
        {"os", "function decode() return os.getenv('HOME') end", true, Kind::Raised, "global 'os'"},
        {"require", "function decode() return require('io') end", true, Kind::Raised,
         "global 'require'"},
        {"debug", "function decode() return debug.getinfo(1) end", true, Kind::Raised,
         "global 'debug'"},
        {"package", "function decode() return package.path end", true, Kind::Raised,
         "global 'package'"},
        {"dofile", "function decode() return dofile('/etc/passwd') end", true, Kind::Raised,
         "global 'dofile'"},
        {"loadfile", "function decode() return loadfile('/etc/passwd') end", true, Kind::Raised,
         "global 'loadfile'"},
        {"print", "function decode() print('x') end", true, Kind::Raised, "global 'print'"},
        {"binary load",
         "function decode() local f, why = load(string.dump(function() return 1 end)) "
         "return why end",
         true, std::nullopt, "attempt to load a binary chunk (mode is 't')"},
        {"binary load by its mode",
         "function decode() local f, why = load('return 1', 'x', 'b') return why end", true,
         std::nullopt, "binary chunks are not loaded"},
    };
    // Scripts see these values as fields of decode()'s third argument, where replyMs is called rt.
    // The port is text, and 1.5 is exact in binary, so it prints without a rounding tail.
    LuaContext context;
    context.channel = 2;
    context.server = true;
    context.peer = "127.0.0.1";
    context.port = "5020";
    context.connection = 9;
    context.replyMs = 1.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = DecodeOnce(Write(folder, "t.lua", c.script), "hello", context);
        // Compared before the fault, because Load also runs the script's top level: an error or an
        // endless loop there counts as a failed load, not a failed decode.
        EXPECT_EQ(result.loaded, c.loads);
        if (!c.fault) {
            ASSERT_FALSE(result.fault) << result.fault->detail;
            if (c.summaryOrDetail == nullptr) {
                EXPECT_FALSE(result.summary);
            } else {
                // value_or keeps a missing summary an ordinary mismatch instead of an exception.
                EXPECT_EQ(result.summary.value_or("(none)"), c.summaryOrDetail);
            }
            continue;
        }
        // An assertion, since the lines below dereference the fault; failing it ends the whole
        // test, later cases included.
        ASSERT_TRUE(result.fault);
        EXPECT_EQ(result.fault->kind, *c.fault) << result.fault->detail;
        // A part is enough, because Lua puts the script's name and line before its message.
        EXPECT_NE(result.fault->detail.find(c.summaryOrDetail), std::string::npos)
            << result.fault->detail;
        EXPECT_FALSE(result.summary);
    }
}

// The loop ends by its instruction count, in far less than the bound a user sees, whatever
// the machine's load; a decoder's state stays within its memory.
TEST(LuaDecoderTest, TheLimitsEndACallSoon) {
    TempFolder folder;
    LuaDecoder::Fault fault;
    LuaLimits limits;
    // Lowers only the memory bound, to 1 MiB; the instruction bound keeps its default.
    limits.memoryBytes = 1u << 20;
    auto looping =
        LuaDecoder::Load(Write(folder, "loop.lua", "function decode() while true do end end"),
                         "loop.lua", &fault, limits);
    ASSERT_NE(looping, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // An empty message may be passed as null with length 0.
    const LuaDecoder::Outcome outcome = looping->Decode(nullptr, 0, LuaContext{});
    // A steady clock is not moved by changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(outcome.fault);
    EXPECT_EQ(outcome.fault->kind, Kind::Instructions);

    // The table `t` is global and so stays reachable: the collector can free none of the tables
    // put in it, and memory grows until the bound stops the call.
    auto growing = LuaDecoder::Load(
        Write(folder, "grow.lua", "t = {} function decode() while true do t[#t + 1] = {} end end"),
        "grow.lua", &fault, limits);
    ASSERT_NE(growing, nullptr);
    EXPECT_EQ(growing->Decode(nullptr, 0, LuaContext{}).fault->kind, Kind::Memory);
    EXPECT_LE(growing->MemoryUsed(), limits.memoryBytes);
}

TEST(LuaDecoderTest, FaultTextsNameTheReason) {
    EXPECT_EQ(Cp932ToUtf8(LuaFaultText({Kind::Instructions, {}})),
              "命令数が上限(1000000)に達しました");
    EXPECT_EQ(Cp932ToUtf8(LuaFaultText({Kind::Memory, {}})), "メモリが上限(8MiB)に達しました");
    // The newline in the detail is written as <LF>, which keeps the text on one line.
    EXPECT_EQ(Cp932ToUtf8(LuaFaultText({Kind::Raised, "t.lua:1: boom\n"})),
              "エラー: t.lua:1: boom<LF>");
    EXPECT_EQ(Cp932ToUtf8(LuaFaultText({Kind::NoFunction, {}})), "decode関数がありません");
}

// The two decoders docs/decoders.md shows, on their sample telegrams.
TEST(LuaDecoderTest, TheDocumentedExamplesDecodeTheirTelegrams) {
    // The scripts are read from the source tree, so changing a documented example is tested here;
    // the macro has to be a string literal set by the build.
    const std::string examples = std::string(KAVREL_SOURCE_DIR) + "/docs/examples/";
    struct Case {
        const char* file;
        std::string telegram;
        const char* summary;
    };
    // The check byte is the XOR of what follows STX, up to and including ETX: for WRD100 and 03
    // that is 0x73, the letter s. For RD and 03 it is 0x15, so a received 00 is reported as
    // bad(00). The PLC header holds big-endian pairs after KP: 01 01 is the command, 00 07 the
    // sequence and 00 02 the length, with data from the ninth byte. Telegrams containing a zero
    // byte give their size, or the string would end at it.
    const Case cases[] = {
        {"stxetx-bcc.lua", "\x02WRD100\x03s", "cmd=WR bcc=ok data=D100"},
        {"stxetx-bcc.lua", std::string("\x02RD\x03\x00", 5), "cmd=RD bcc=bad(00) data="},
        {"stxetx-bcc.lua", "RD\x03", "error=frame"},
        {"plc-header.lua", std::string("KP\x01\x01\x00\x07\x00\x02\x00\x64", 10),
         "cmd=0x0101 data=0064 len=2 name=read seq=7"},
        {"plc-header.lua", std::string("KP\x81\x02\x00\x08\x00\x00", 8),
         "cmd=0x8102 len=0 name=write-reply seq=8"},
        {"plc-header.lua", std::string("KP\x01\x01\x00\x07\x00\x05\x00", 9), "error=length len=5"},
        {"plc-header.lua", "XX", "error=too-short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        const Result result = DecodeOnce(examples + c.file, c.telegram);
        ASSERT_FALSE(result.fault) << result.fault->detail;
        EXPECT_EQ(result.summary.value_or("(none)"), c.summary);
    }
}

}  // namespace
}  // namespace kavrel::test
