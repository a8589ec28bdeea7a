#pragma once
// A decoder written in Lua 5.4 (DECODE=telegram.lua): the file's `decode(bytes, direction,
// context)` summarises one message for its 解析 line. It runs in a state of its own with only
// the base library (without dofile, loadfile and print; `load` takes text chunks from strings
// only), string, table, math and utf8: no io, os, require or package, debug. Each call may run
// `instructions` Lua instructions and the state may hold `memoryBytes`; a decoder that goes
// beyond either, raises, or returns what is not a summary fails, and its owner switches it off.
//
// What `decode` returns: a string (the summary) or nil (no line for this message), then,
// optionally, a table of fields whose string keys, sorted by their bytes, follow the summary
// as " key=value" (a string, an integer, a float as "%.14g", or true/false).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct lua_State;

namespace kavrel {

struct LuaLimits {
    std::int32_t instructions = 1'000'000;  // per call
    std::size_t memoryBytes = 8u << 20;     // the whole state
};

// Who sent the message: the channel whose peer sent it (1 or 2), whether that channel is a
// server (its peers are clients), the peer's address and the log's port field, the
// connection's number, and the reply time in ms when the message answers a block sent to it.
struct LuaContext {
    int channel = 1;
    bool server = false;
    std::string peer;
    std::string port;
    std::uint64_t connection = 0;
    std::optional<double> replyMs;
};

class LuaDecoder {
  public:
    // Why a decoder failed, and what it said (Lua's message, a type's name, errno's text).
    struct Fault {
        enum class Kind { Read, Compile, NoFunction, Raised, Instructions, Memory, WrongType };
        Kind kind = Kind::Raised;
        std::string detail;
    };
    // One call's outcome: a summary (absent: no line), or the fault.
    struct Outcome {
        std::optional<std::string> summary;
        std::optional<Fault> fault;
    };

    // What the state may still use (the allocator's and the count hook's).
    struct Budget;

    ~LuaDecoder();
    LuaDecoder(const LuaDecoder&) = delete;
    LuaDecoder& operator=(const LuaDecoder&) = delete;

    // Reads and runs the file (its top level under the same limits) and finds `decode`.
    // `name` is how Lua's messages name the chunk ("telegram.lua").
    static std::unique_ptr<LuaDecoder> Load(const std::string& path, const std::string& name,
                                            Fault* fault, const LuaLimits& limits = {});

    Outcome Decode(const unsigned char* bytes, std::size_t length, const LuaContext& context);

    // Bytes the state holds now.
    std::size_t MemoryUsed() const;

  private:
    LuaDecoder(lua_State* state, std::unique_ptr<Budget> budget);
    std::optional<Fault> Call(int (*function)(lua_State*), void* data, int results);

    lua_State* state_;
    std::unique_ptr<Budget> budget_;
};

// The fault's reason as a log's text (code page 932): "命令数が上限(1000000)に達しました" …
std::string LuaFaultText(const LuaDecoder::Fault& fault, const LuaLimits& limits = {});

}  // namespace kavrel
