-- An STX/ETX telegram: STX, a two-letter command, its data, ETX and a BCC, the XOR of every
-- byte after STX up to and with ETX. Use it with FRAME=STXETX:BCC and DECODE=stxetx-bcc.lua.
--   <STX>WRD100<ETX>s  ->  cmd=WR bcc=ok data=D100
local STX, ETX = 0x02, 0x03

function decode(bytes, direction, context)
  local n = #bytes
  if n < 5 or bytes:byte(1) ~= STX or bytes:byte(n - 1) ~= ETX then
    return "error=frame"
  end
  local bcc = 0
  for i = 2, n - 1 do
    bcc = bcc ~ bytes:byte(i)
  end
  local fields = {data = bytes:sub(4, n - 2)}
  if bcc == bytes:byte(n) then
    fields.bcc = "ok"
  else
    fields.bcc = string.format("bad(%02X)", bytes:byte(n))
  end
  -- A device's reply (from a client channel's peer) carries its reply time; on a server
  -- channel rt is the client's pause since its last answer.
  if context.rt and not context.server then fields.rt = string.format("%.3f", context.rt) end
  return "cmd=" .. bytes:sub(2, 3), fields
end
