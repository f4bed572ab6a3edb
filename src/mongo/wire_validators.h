// Validators: each parses the body of one opcode into its argument record, checking the
// fixed fields and the documents the decoder relies on. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/value.h"
#include "core/error.h"
#include "mongo/digest_cache.h"
#include "mongo/repeated_request.h"
#include "mongo/wire_types.h"

namespace qv::mongo {

using Bytes = std::span<const std::uint8_t>;

// A validator: the body bytes (possibly cut) and whether they were cut.
using Validator = Result<OpArgs> (*)(Bytes body, bool truncated);
// Storage a decoder lends to GetMsg and the validators for every message of its
// connection, so that once it has grown to the connection's usual messages, reading them
// allocates nothing. Nothing of a result points into it.
struct MsgBuffers {
  // The body of a message split over packets, gathered for the validator (one whole
  // within its packet is read there).
  std::vector<std::uint8_t> body;
  // A request's digest. Its texts trade places with those of the request's record, so
  // both keep their storage from one request to the next.
  QueryDigest digest;
  DigestCache digests;       // the digests of the connection's latest request shapes
  RepeatedRequest repeated;  // the last small request digested from its bytes
};

// A validator that writes its record over `out`, reusing the storage of the record of
// the same opcode that `out` holds, and the decoder's buffers.
using ElementValidator = Status (*)(Bytes body, bool truncated, MsgBuffers& buffers, OpArgs& out);

Result<OpArgs> validatorDummy(Bytes body, bool truncated);
Result<OpArgs> validatorOpUpdate(Bytes body, bool truncated);
Result<OpArgs> validatorOpInsert(Bytes body, bool truncated);
Result<OpArgs> validatorOpDelete(Bytes body, bool truncated);
Result<OpArgs> validatorOpGetMore(Bytes body, bool truncated);
Result<OpArgs> validatorOpKillCursors(Bytes body, bool truncated);
Result<OpArgs> validatorOpQuery(Bytes body, bool truncated);
Result<OpArgs> validatorOpDbCommand(Bytes body, bool truncated);
Result<OpArgs> validatorOpMsgReq(Bytes body, bool truncated);
Status validatorOpMsgReq(Bytes body, bool truncated, MsgBuffers& buffers, OpArgs& out);
Result<OpArgs> validatorOpMsgRsp(Bytes body, bool truncated);
Status validatorOpMsgRsp(Bytes body, bool truncated, MsgBuffers& buffers, OpArgs& out);
Result<OpArgs> validatorOpDbCommandreply(Bytes body, bool truncated);
Result<OpArgs> validatorOpReply(Bytes body, bool truncated);

// The sections of an OP_MSG body: the body document's elements first, then the
// elements of every document of every sequence section, bounded as GatherElements
// bounds them; `offset` is where the (last) body document starts within the body.
struct OpMsgDoc {
  bson::D elems;
  std::size_t offset = 0;
};
Result<OpMsgDoc> getOpMsgDoc(Bytes body);
// The same into `elems`, written over what it holds; the offset on success.
Result<std::size_t> getOpMsgDoc(Bytes body, bson::D& elems);

// One document at the start of `bytes` (bounded as GatherElements bounds it), with its
// size; nothing when it does not parse.
struct SizedD {
  bson::D doc;
  std::size_t size = 0;
};
std::optional<SizedD> getBSON(Bytes bytes);
// The decoded values of the elements named in `keys` (a later element replaces an
// earlier one); nothing when the document does not parse.
std::optional<std::map<std::string, bson::Value, std::less<>>> getBSONMap(
    Bytes bytes, const std::set<std::string, std::less<>>& keys);

// Start-up setting `max-important-sample-length`: the largest query document kept for
// samples by the legacy validators.
void SetMaxImportantSampleLength(std::int64_t n);
std::int64_t MaxImportantSampleLength();

}  // namespace qv::mongo
