// Wire message framing: reads one MongoDB message from one direction of a connection,
// checks its length, unwraps OP_COMPRESSED, looks its opcode up in the table of that
// direction and runs the opcode's validator. Also recognises an HTTP request and a TLS
// record sent to the database port.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/wire_types.h"
#include "mongo/wire_validators.h"
#include "tcp/stream.h"

namespace qv::mongo {

// One row of an opcode table.
struct mongoPayloadType {
  bool needGetLastErr = false;  // legacy write acknowledged by a following getlasterror
  std::string_view name;
  std::int32_t minPayload = 0;        // smallest body accepted
  std::int32_t readPayloadLimit = 0;  // most body bytes given to the validator; 0: all
  Validator validator = nullptr;
  // Used instead of `validator` when the decoder lends its element storage.
  ElementValidator elementValidator = nullptr;
};

// The row of `op` in the request or response table, or nullptr.
const mongoPayloadType* LookupPayload(mongoOpcode op, bool isRequest);

// The detailed text of an opcode: its request name, else its response name, else
// "UNKNOWN(n)".
std::string OpcodeName(mongoOpcode op);

inline constexpr std::string_view kErrSSL = "payload looks like SSL";
inline constexpr std::string_view kErrHTTP = "HTTP detected in native driver port";

struct WireError {
  enum Kind : std::uint8_t {
    EndOfData,  // the message is not yet complete in the captured data
    Encrypted,  // a TLS record on the request side
    Http,       // an HTTP request on the request side
    Corrupt,    // anything else: the stream cannot be decoded here
  };
  Kind kind = Corrupt;
  std::string text;
};

// Reads one message. On success the reader stands right after it; on every failure but
// an HTTP head that was read, the reader is back where it was on entry.
std::expected<mongoMsgType, WireError> GetMsg(tcp::TcpReader& reader, bool isRequest);

// The same into `msg`, with the decoder's buffers; the storage of the record `msg` holds
// is reused when the message has the same opcode. On failure `msg` holds no message.
std::expected<void, WireError> GetMsg(tcp::TcpReader& reader, bool isRequest, MsgBuffers& buffers,
                                      mongoMsgType& msg);

}  // namespace qv::mongo
