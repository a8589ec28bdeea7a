-- A PLC's binary telegram: an 8-byte header of "KP", a command code, a sequence number and
-- the length of the data after the header (each 2 bytes, big-endian), then the data. Use it
-- with FRAME=FIELD:6,2 (the length field) and DECODE=plc-header.lua.
--   KP 01 01 00 07 00 02 00 64  ->  cmd=0x0101 data=0064 len=2 name=read seq=7
local names = {
  [0x0101] = "read", [0x0102] = "write",
  [0x8101] = "read-reply", [0x8102] = "write-reply",
}

local function hex(text)
  return (text:gsub(".", function(c) return string.format("%02X", c:byte()) end))
end

function decode(bytes, direction, context)
  if #bytes < 8 then return "error=too-short" end
  local magic, cmd, seq, len = string.unpack(">c2I2I2I2", bytes)
  if magic ~= "KP" then return "error=magic" end
  if len ~= #bytes - 8 then return "error=length", {len = len} end
  local fields = {cmd = string.format("0x%04X", cmd), seq = seq, len = len, name = names[cmd]}
  if len > 0 then fields.data = hex(bytes:sub(9)) end
  return "", fields
end
