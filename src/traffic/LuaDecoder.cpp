#include "traffic/LuaDecoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <lua.hpp>
#include <utility>
#include <vector>

#include "log/DisplayEncoding.h"
#include "platform/Cp932.h"

namespace kavrel {

// What the state may still use, and why a call ended: the allocator and the count hook find
// it through the state's extra space and the allocator's user data.
struct LuaDecoder::Budget {
    LuaLimits limits;
    std::size_t used = 0;
    bool memoryRefused = false;
    bool instructionsSpent = false;
};

namespace {

// Refuses what would take the state beyond its bound; Lua then raises a memory error, which
// leaves the state usable (its owner closes it).
void* BoundedAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* budget = static_cast<LuaDecoder::Budget*>(ud);
    const std::size_t old = ptr == nullptr ? 0 : osize;
    if (nsize == 0) {
        std::free(ptr);
        budget->used -= old;
        return nullptr;
    }
    if (nsize > old && budget->used - old + nsize > budget->limits.memoryBytes) {
        budget->memoryRefused = true;
        return nullptr;
    }
    void* grown = std::realloc(ptr, nsize);
    if (grown == nullptr) {
        // Lua takes a shrinking block never to fail: the old one still serves.
        if (nsize <= old) return ptr;
        budget->memoryRefused = true;
        return nullptr;
    }
    budget->used = budget->used - old + nsize;
    return grown;
}

LuaDecoder::Budget* BudgetOf(lua_State* state) {
    return *static_cast<LuaDecoder::Budget**>(lua_getextraspace(state));
}

// Called every `instructions` instructions: the call has used its share. From then on every
// instruction raises, so that a decoder's own pcall cannot catch the limit and go on.
void InstructionsSpent(lua_State* state, lua_Debug* /*debug*/) {
    BudgetOf(state)->instructionsSpent = true;
    lua_sethook(state, InstructionsSpent, LUA_MASKCOUNT, 1);
    luaL_error(state, "instruction limit");
}

// `load` for text chunks held in strings: a binary chunk could break the interpreter, and a
// reader function is not needed for a decoder.
int TextLoad(lua_State* state) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(state, 1, &length);
    const char* name = luaL_optstring(state, 2, "=(load)");
    const char* mode = luaL_optstring(state, 3, "t");
    if (std::strchr(mode, 'b') != nullptr && std::strchr(mode, 't') == nullptr) {
        luaL_pushfail(state);
        lua_pushliteral(state, "binary chunks are not loaded");
        return 2;
    }
    const bool env = !lua_isnone(state, 4);
    if (luaL_loadbufferx(state, text, length, name, "t") != LUA_OK) {
        luaL_pushfail(state);
        lua_insert(state, -2);
        return 2;
    }
    if (env) {
        lua_pushvalue(state, 4);
        if (lua_setupvalue(state, -2, 1) == nullptr) lua_pop(state, 1);
    }
    return 1;
}

// Only these libraries; of the base library's functions, those that reach files or the
// standard output are taken away and `load` is replaced.
int OpenSandbox(lua_State* state) {
    static constexpr luaL_Reg kLibraries[] = {{LUA_GNAME, luaopen_base},
                                              {LUA_STRLIBNAME, luaopen_string},
                                              {LUA_TABLIBNAME, luaopen_table},
                                              {LUA_MATHLIBNAME, luaopen_math},
                                              {LUA_UTF8LIBNAME, luaopen_utf8}};
    for (const luaL_Reg& library : kLibraries) {
        luaL_requiref(state, library.name, library.func, 1);
        lua_pop(state, 1);
    }
    lua_pushglobaltable(state);
    for (const char* name : {"dofile", "loadfile", "print", "require", "package"}) {
        lua_pushnil(state);
        lua_setfield(state, -2, name);
    }
    lua_pushcfunction(state, TextLoad);
    lua_setfield(state, -2, "load");
    lua_pop(state, 1);
    return 0;
}

const char* const kDecodeGlobal = "decode";

// Whether the file defined `decode`: one boolean.
int HasDecode(lua_State* state) {
    lua_pushboolean(state, lua_getglobal(state, kDecodeGlobal) == LUA_TFUNCTION);
    return 1;
}

// One call of `decode` with the message and its context (a LuaContext and the bytes behind
// the light user data): made inside the protected call so that a full state fails the call
// and never the program.
struct DecodeArguments {
    const unsigned char* bytes;
    std::size_t length;
    const LuaContext* context;
};

int CallDecode(lua_State* state) {
    const auto* arguments = static_cast<const DecodeArguments*>(lua_touserdata(state, 1));
    const LuaContext& context = *arguments->context;
    lua_settop(state, 0);
    if (lua_getglobal(state, kDecodeGlobal) != LUA_TFUNCTION) {
        return luaL_error(state, "decode is not a function");
    }
    lua_pushlstring(state, reinterpret_cast<const char*>(arguments->bytes), arguments->length);
    lua_pushinteger(state, context.channel);
    lua_createtable(state, 0, 6);
    lua_pushinteger(state, context.channel);
    lua_setfield(state, -2, "channel");
    lua_pushboolean(state, context.server);
    lua_setfield(state, -2, "server");
    lua_pushlstring(state, context.peer.data(), context.peer.size());
    lua_setfield(state, -2, "peer");
    lua_pushlstring(state, context.port.data(), context.port.size());
    lua_setfield(state, -2, "port");
    lua_pushinteger(state, static_cast<lua_Integer>(context.connection));
    lua_setfield(state, -2, "connection");
    if (context.replyMs) {
        lua_pushnumber(state, *context.replyMs);
        lua_setfield(state, -2, "rt");
    }
    lua_call(state, 3, 2);
    return 2;
}

}  // namespace

LuaDecoder::LuaDecoder(lua_State* state, std::unique_ptr<Budget> budget)
    : state_(state), budget_(std::move(budget)) {}

// Closing runs the decoder's finalizers: under a count of their own.
LuaDecoder::~LuaDecoder() {
    budget_->instructionsSpent = false;
    lua_sethook(state_, InstructionsSpent, LUA_MASKCOUNT, budget_->limits.instructions);
    lua_close(state_);
}

std::size_t LuaDecoder::MemoryUsed() const {
    return budget_->used;
}

// Runs `function` (with `data` as its light user data, or the chunk on the stack when null)
// under the limits; a fault leaves nothing on the stack. The hook stays off between calls.
std::optional<LuaDecoder::Fault> LuaDecoder::Call(lua_CFunction function, void* data, int results) {
    budget_->memoryRefused = false;
    budget_->instructionsSpent = false;
    int arguments = 0;
    if (function != nullptr) {
        // Neither value needs memory, and the stack has room for them (LUA_MINSTACK).
        lua_pushcfunction(state_, function);
        lua_pushlightuserdata(state_, data);
        arguments = 1;
    }
    // Setting the hook again starts its count afresh.
    lua_sethook(state_, InstructionsSpent, LUA_MASKCOUNT, budget_->limits.instructions);
    const int status = lua_pcall(state_, arguments, results, 0);
    lua_sethook(state_, nullptr, 0, 0);
    if (status == LUA_OK) return std::nullopt;
    Fault fault;
    if (budget_->instructionsSpent) {
        fault.kind = Fault::Kind::Instructions;
    } else if (status == LUA_ERRMEM || budget_->memoryRefused) {
        fault.kind = Fault::Kind::Memory;
    } else {
        fault.kind = Fault::Kind::Raised;
        std::size_t length = 0;
        const char* text = lua_type(state_, -1) == LUA_TSTRING ? lua_tolstring(state_, -1, &length)
                                                               : luaL_typename(state_, -1);
        fault.detail.assign(text, text == nullptr ? 0 : (length != 0 ? length : std::strlen(text)));
    }
    lua_pop(state_, 1);
    return fault;
}

std::unique_ptr<LuaDecoder> LuaDecoder::Load(const std::string& path, const std::string& name,
                                             Fault* fault, const LuaLimits& limits) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        const int error = errno;
        *fault = Fault{Fault::Kind::Read, std::strerror(error)};
        return nullptr;
    }
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    auto budget = std::make_unique<Budget>();
    budget->limits = limits;
    lua_State* state = lua_newstate(BoundedAlloc, budget.get());
    if (state == nullptr) {
        *fault = Fault{Fault::Kind::Memory, {}};
        return nullptr;
    }
    *static_cast<Budget**>(lua_getextraspace(state)) = budget.get();
    std::unique_ptr<LuaDecoder> decoder(new LuaDecoder(state, std::move(budget)));
    if (std::optional<Fault> failed = decoder->Call(OpenSandbox, nullptr, 0)) {
        *fault = std::move(*failed);
        return nullptr;
    }
    const std::string chunk = "@" + name;
    if (luaL_loadbufferx(state, text.data(), text.size(), chunk.c_str(), "t") != LUA_OK) {
        std::size_t length = 0;
        const char* message = lua_tolstring(state, -1, &length);
        *fault = Fault{decoder->budget_->memoryRefused ? Fault::Kind::Memory : Fault::Kind::Compile,
                       message == nullptr ? std::string() : std::string(message, length)};
        return nullptr;
    }
    if (std::optional<Fault> failed = decoder->Call(nullptr, nullptr, 0)) {
        *fault = std::move(*failed);
        return nullptr;
    }
    if (std::optional<Fault> failed = decoder->Call(HasDecode, nullptr, 1)) {
        *fault = std::move(*failed);
        return nullptr;
    }
    const bool found = lua_toboolean(state, -1) != 0;
    lua_settop(state, 0);
    if (!found) {
        *fault = Fault{Fault::Kind::NoFunction, {}};
        return nullptr;
    }
    return decoder;
}

namespace {

// A field's value as its text, or false when it is of a type a field cannot be.
bool FieldText(lua_State* state, int index, std::string* out) {
    switch (lua_type(state, index)) {
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(state, index, &length);
            out->assign(text, length);
            return true;
        }
        case LUA_TNUMBER: {
            char number[64];
            if (lua_isinteger(state, index)) {
                std::snprintf(number, sizeof number, "%lld",
                              static_cast<long long>(lua_tointeger(state, index)));
            } else {
                std::snprintf(number, sizeof number, "%.14g",
                              static_cast<double>(lua_tonumber(state, index)));
            }
            *out = number;
            return true;
        }
        case LUA_TBOOLEAN:
            *out = lua_toboolean(state, index) ? "true" : "false";
            return true;
        default:
            return false;
    }
}

}  // namespace

LuaDecoder::Outcome LuaDecoder::Decode(const unsigned char* bytes, std::size_t length,
                                       const LuaContext& context) {
    Outcome outcome;
    lua_State* state = state_;
    lua_settop(state, 0);
    if (!lua_checkstack(state, 8)) {  // room for the call and, after it, the fields' walk
        outcome.fault = Fault{Fault::Kind::Memory, {}};
        return outcome;
    }
    DecodeArguments arguments{bytes, length, &context};
    if (std::optional<Fault> fault = Call(CallDecode, &arguments, 2)) {
        outcome.fault = std::move(fault);
        return outcome;
    }
    const auto wrong = [&](std::string what) {
        lua_settop(state, 0);
        outcome.fault = Fault{Fault::Kind::WrongType, std::move(what)};
        return outcome;
    };
    const int summaryType = lua_type(state, 1);
    const int fieldsType = lua_type(state, 2);
    if (summaryType == LUA_TNIL) {
        lua_settop(state, 0);
        return outcome;
    }
    if (summaryType != LUA_TSTRING) {
        return wrong(std::string("summary ") + lua_typename(state, summaryType));
    }
    if (fieldsType != LUA_TNIL && fieldsType != LUA_TTABLE) {
        return wrong(std::string("fields ") + lua_typename(state, fieldsType));
    }
    std::size_t summaryLength = 0;
    const char* summaryText = lua_tolstring(state, 1, &summaryLength);
    std::string summary(summaryText, summaryLength);
    if (fieldsType == LUA_TTABLE) {
        std::vector<std::pair<std::string, std::string>> fields;
        lua_pushnil(state);
        while (lua_next(state, 2) != 0) {
            if (lua_type(state, -2) != LUA_TSTRING) {
                return wrong(std::string("field key ") + luaL_typename(state, -2));
            }
            std::size_t keyLength = 0;
            const char* key = lua_tolstring(state, -2, &keyLength);
            std::string value;
            if (!FieldText(state, -1, &value)) {
                return wrong("field " + std::string(key, keyLength) + " " +
                             luaL_typename(state, -1));
            }
            fields.emplace_back(std::string(key, keyLength), std::move(value));
            lua_pop(state, 1);
        }
        std::sort(fields.begin(), fields.end());
        for (const auto& [key, value] : fields) {
            if (!summary.empty()) summary += ' ';
            summary += key;
            summary += '=';
            summary += value;
        }
    }
    lua_settop(state, 0);
    outcome.summary = std::move(summary);
    return outcome;
}

namespace {

// A text from Lua or the system, as a log shows a block's bytes: never a control byte.
void AppendShown(std::string& out, const std::string& text) {
    constexpr std::size_t kMost = 200;  // a line names the reason, it does not carry a dump
    const std::size_t length = std::min(text.size(), kMost);
    std::string shown(DisplayCapacity(static_cast<int>(length)), '\0');
    shown.resize(EncodeForDisplayLength(shown.data(),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(length), false));
    out += shown;
    if (length < text.size()) out += "...";
}

}  // namespace

std::string LuaFaultText(const LuaDecoder::Fault& fault, const LuaLimits& limits) {
    std::string text;
    using Kind = LuaDecoder::Fault::Kind;
    switch (fault.kind) {
        case Kind::Read:
            text = Utf8ToCp932("ファイルを読めません: ");
            break;
        case Kind::Compile:
            text = Utf8ToCp932("読み込めません: ");
            break;
        case Kind::NoFunction:
            return Utf8ToCp932("decode関数がありません");
        case Kind::Raised:
            text = Utf8ToCp932("エラー: ");
            break;
        case Kind::Instructions:
            return Utf8ToCp932("命令数が上限(" + std::to_string(limits.instructions) +
                               ")に達しました");
        case Kind::Memory:
            return Utf8ToCp932("メモリが上限(" + std::to_string(limits.memoryBytes >> 20) +
                               "MiB)に達しました");
        case Kind::WrongType:
            text = Utf8ToCp932("decodeの戻り値が正しくありません: ");
            break;
    }
    AppendShown(text, fault.detail);
    return text;
}

}  // namespace kavrel
