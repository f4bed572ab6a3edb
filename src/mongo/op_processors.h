// Operation processors: a request processor builds the query event of an operation and
// parks it until its reply or emits it at once; a reply processor finds the operation
// the reply answers, completes its event (error, warnings, the user after a login, the
// cursor it opened) and emits it.
#pragma once

#include "core/error.h"
#include "mongo/decoder.h"
#include "mongo/wire_types.h"

namespace qv::mongo {

using Processor = Status (*)(MongoDBConnectionState& st, mongoMsgType& msg);

// The processor of an opcode in the request or response table; nullptr for opcodes
// that are recognised but never processed.
Processor LookupProcessor(mongoOpcode op, bool isRequest);

Status processorOpQuery(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpMsgReq(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpDbCommand(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpInsert(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpUpdate(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpDelete(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpGetMore(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpKillCursors(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpReply(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpDbCommandreply(MongoDBConnectionState& st, mongoMsgType& msg);
Status processorOpMsgRsp(MongoDBConnectionState& st, mongoMsgType& msg);

}  // namespace qv::mongo
