/*
 * Converts the link's records between their C++ structs and gob values. For encoding, a static
 * type description and a ToGob function must agree field by field, because values are matched to
 * fields by position. For decoding, FieldReader looks fields up by name in the sender's type, so
 * the sender's order does not matter. It collects the first error and the number of matching
 * names, and both FromGob functions check these once the fields have been read.
 */
#include "link/records.h"

#include <fmt/format.h>

#include <limits>

namespace qv::link {

using gob::Kind;
using gob::Value;

namespace {

gob::TypePtr basic(Kind k) {
  return gob::BasicType(k);
}

// Built on first use and then shared; the order Id, Message is the one in which ToGob fills each
// rule.
const gob::TypePtr& ruleResultType() {
  static const gob::TypePtr t =
      gob::StructOf("RuleResult", {{"Id", basic(Kind::String)}, {"Message", basic(Kind::String)}});
  return t;
}

const gob::TypePtr& explainErrorType() {
  static const gob::TypePtr t = gob::StructOf("ExplainError", {{"Code", basic(Kind::Int)},
                                                               {"CodeStr", basic(Kind::String)},
                                                               {"Message", basic(Kind::String)}});
  return t;
}

// Field order of QuerySample; ToGob and QuerySampleFromGob follow it.
enum SampleField {
  // The values are positions in the field list of QuerySampleType, from 0 for fQuery to 17 for
  // fTextEmptyReason, which makes fCount 18. A new field needs the same place here and in that
  // list, or ToGob would put values under the wrong names. Decoding goes by name and does not use
  // these numbers.
  fQuery,
  fDatabase,
  fUser,
  fOrigin,
  fApplicationName,
  fHost,
  fTs,
  fLatency,
  fText,
  fTruncated,
  fSampleError,
  fSampleWarnings,
  fPlan,
  fFailedRules,
  fExplainError,
  fConnectionId,
  fInternal,
  fTextEmptyReason,
  fCount,
};

// Reads one named field of a received struct into a local value.
class FieldReader {
 public:
  // Keeps a pointer into the decoded value, so `d` must outlive the reader. When the value is not
  // a struct the pointer is null, and get would dereference it, so callers test isStruct first.
  FieldReader(const gob::Decoded& d, std::string_view record) : record_(record) {
    s_ = d.value.As<gob::StructValue>();
  }
  bool isStruct() const { return s_ != nullptr; }
  int matched() const { return matched_; }
  const std::string& error() const { return err_; }

  // The field's value and its wire id, or nullptr when absent; counts name matches.
  const Value* get(std::string_view name, int* id) {
    int i = s_->FieldIndex(name);
    if (i < 0) return nullptr;
    // Counted even when the value was not sent. A record whose fields are all zero arrives with no
    // values, yet its type still matches, and this keeps it from being taken for an unrelated
    // record.
    ++matched_;
    *id = s_->Wire->Fields[static_cast<std::size_t>(i)].second;
    return s_->SentAt(i);
  }
  void fail(std::string_view field, std::string_view why) {
    // Only the first failure is kept; the later reads still run, and the caller returns the error
    // at the end.
    if (err_.empty()) err_ = fmt::format("gob: {} for received field {}.{}", why, record_, field);
  }

  // Strings and byte slices are both std::string in a Value, so the wire id is what tells them
  // apart; Text passes the bytes id for this reason.
  void str(std::string_view name, std::string& out, int kind = gob::kStringId) {
    int id = 0;
    const Value* v = get(name, &id);
    // The id stays 0 when the sender's type has no such field, which is accepted. When the field
    // exists, its type is checked even if no value came with it.
    if (id != 0 && id != kind) return fail(name, "wrong type");
    if (v) out = *v->As<std::string>();
  }
  template <typename U>
  void uns(std::string_view name, U& out) {
    int id = 0;
    const Value* v = get(name, &id);
    if (id != 0 && id != gob::kUintId) return fail(name, "wrong type");
    // A value that was not sent leaves `out` as the caller initialized it.
    if (!v) return;
    uint64_t u = *v->As<uint64_t>();
    // Checked before the cast, which would otherwise wrap: for an 8-bit target, 300 is above 255
    // and is refused instead of becoming 44.
    if (u > std::numeric_limits<U>::max()) return fail(name, "value out of range");
    out = static_cast<U>(u);
  }
  void flt(std::string_view name, double& out) {
    int id = 0;
    const Value* v = get(name, &id);
    if (id != 0 && id != gob::kFloatId) return fail(name, "wrong type");
    if (v) out = *v->As<double>();
  }
  void boolean(std::string_view name, bool& out) {
    int id = 0;
    const Value* v = get(name, &id);
    if (id != 0 && id != gob::kBoolId) return fail(name, "wrong type");
    if (v) out = *v->As<bool>();
  }

 private:
  const gob::StructValue* s_ = nullptr;
  std::string_view record_;
  int matched_ = 0;
  std::string err_;
};

// Gives an empty string for a value of another kind, so nested fields read through it are lenient
// where FieldReader reports an error.
std::string str(const Value& v) {
  const auto* s = v.As<std::string>();
  return s ? *s : std::string();
}

}  // namespace

const gob::TypePtr& QuerySampleType() {
  static const gob::TypePtr t = gob::StructOf(
      "QuerySample",
      {
          {"Query", basic(Kind::Uint)},
          {"Database", basic(Kind::String)},
          {"User", basic(Kind::String)},
          {"Origin", basic(Kind::String)},
          {"ApplicationName", basic(Kind::String)},
          {"Host", basic(Kind::Uint)},
          {"Ts", basic(Kind::Uint)},
          {"Latency", basic(Kind::Float)},
          {"Text", basic(Kind::Bytes)},
          {"Truncated", basic(Kind::Bool)},
          {"SampleError", basic(Kind::String)},
          {"SampleWarnings", basic(Kind::Uint)},
          {"Plan", basic(Kind::Interface)},
          {"FailedRules", gob::SliceOf("[]RuleResult", ruleResultType())},
          {"ExplainError", explainErrorType()},
          {"ConnectionId", basic(Kind::String)},
          {"Internal", gob::MapOf("map[string][]uint8", basic(Kind::String), basic(Kind::Bytes))},
          {"TextEmptyReason", basic(Kind::String)},
      });
  return t;
}

const gob::TypePtr& MetricAgentDataType() {
  static const gob::TypePtr t = gob::StructOf(
      "MetricAgentData",
      {{"Type", basic(Kind::Uint)}, {"Name", basic(Kind::String)}, {"Value", basic(Kind::String)}});
  return t;
}

gob::Value ToGob(const QuerySample& s) {
  gob::StructValue v;
  // Every position starts as nil, so the optional fields below are left out simply by not being
  // assigned.
  v.Fields.resize(fCount);
  // Value has a single unsigned alternative, uint64_t, so narrower integers are widened
  // explicitly; the braces reject a narrowing conversion at compile time.
  v.Fields[fQuery] = uint64_t{s.Query};
  v.Fields[fDatabase] = s.Database;
  v.Fields[fUser] = s.User;
  v.Fields[fOrigin] = s.Origin;
  v.Fields[fApplicationName] = s.ApplicationName;
  v.Fields[fHost] = uint64_t{s.Host};
  v.Fields[fTs] = uint64_t{s.Ts};
  v.Fields[fLatency] = s.Latency;
  v.Fields[fText] = s.Text;
  v.Fields[fTruncated] = s.Truncated;
  v.Fields[fSampleError] = s.SampleError;
  v.Fields[fSampleWarnings] = uint64_t{s.SampleWarnings};
  // The plan is the event's plan text; no plan is a nil interface, which gob leaves out.
  if (!s.Plan.empty())
    v.Fields[fPlan] = gob::Interface{std::string(gob::InterfaceName(Kind::String)),
                                     basic(Kind::String), 0, std::make_shared<Value>(s.Plan)};
  // An empty list is left nil, so the receiver cannot tell it from a field that was not set.
  if (!s.FailedRules.empty()) {
    gob::List rules;
    // Id and Message are positional and must stay in the order of ruleResultType.
    for (const auto& r : s.FailedRules)
      rules.Items.push_back(gob::StructValue{{Value(r.Id), Value(r.Message)}});
    v.Fields[fFailedRules] = std::move(rules);
  }
  // The three values follow explainErrorType: Code, CodeStr, Message. Code is widened to int64_t,
  // the one signed alternative of Value.
  if (s.ExplainError)
    v.Fields[fExplainError] =
        gob::StructValue{{Value(int64_t{s.ExplainError->Code}), Value(s.ExplainError->CodeStr),
                          Value(s.ExplainError->Message)}};
  v.Fields[fConnectionId] = s.ConnectionId;
  if (!s.Internal.empty()) {
    gob::MapEntries m;
    for (const auto& [k, b] : s.Internal) m.Entries.emplace_back(Value(k), Value(b));
    v.Fields[fInternal] = std::move(m);
  }
  v.Fields[fTextEmptyReason] = s.TextEmptyReason;
  return v;
}

// Positional as well: the order is that of MetricAgentDataType.
gob::Value ToGob(const MetricAgentData& d) {
  return gob::StructValue{{Value(uint64_t{d.Type}), Value(d.Name), Value(d.Value)}};
}

Result<MetricAgentData> MetricAgentDataFromGob(const gob::Decoded& d) {
  FieldReader r(d, "MetricAgentData");
  if (!r.isStruct())
    return Err(fmt::format("gob: received type id {} is not a MetricAgentData record", d.TypeId));
  MetricAgentData out;
  r.uns("Type", out.Type);
  r.str("Name", out.Name);
  r.str("Value", out.Value);
  // A field error is reported ahead of the match count, since it names the field at fault.
  if (!r.error().empty()) return Err(r.error());
  if (r.matched() == 0)
    return Err(fmt::format("gob: type mismatch: no fields matched MetricAgentData in {}",
                           d.TypeName.empty() ? "(unnamed)" : d.TypeName));
  return out;
}

Result<QuerySample> QuerySampleFromGob(const gob::Decoded& d) {
  FieldReader r(d, "QuerySample");
  if (!r.isStruct())
    return Err(fmt::format("gob: received type id {} is not a QuerySample record", d.TypeId));
  QuerySample s;
  r.uns("Query", s.Query);
  r.str("Database", s.Database);
  r.str("User", s.User);
  r.str("Origin", s.Origin);
  r.str("ApplicationName", s.ApplicationName);
  r.uns("Host", s.Host);
  r.uns("Ts", s.Ts);
  r.flt("Latency", s.Latency);
  r.str("Text", s.Text, gob::kBytesId);
  r.boolean("Truncated", s.Truncated);
  r.str("SampleError", s.SampleError);
  r.uns("SampleWarnings", s.SampleWarnings);
  int id = 0;
  // A non-null result means that get has just set `id`, so the test below sees the wire type of
  // Plan itself.
  if (const Value* p = r.get("Plan", &id)) {
    const auto* iv = p->As<gob::Interface>();
    if (id != gob::kInterfaceId || !iv) {
      r.fail("Plan", "wrong type");
    } else if (iv->ConcreteId == gob::kStringId && iv->Inner) {
      // Only a plan whose concrete type is string is accepted, the form in which ToGob sends it;
      // another type is recorded as an error under its registered name.
      s.Plan = str(*iv->Inner);
    } else {
      r.fail("Plan", "unsupported concrete type " + iv->Name);
    }
  }
  if (const Value* p = r.get("FailedRules", &id)) {
    const auto* l = p->As<gob::List>();
    // A wrong container returns at once, ahead of an error the reader may already hold.
    if (!l) return Err("gob: wrong type for received field QuerySample.FailedRules");
    for (const Value& item : l->Items) {
      const auto* rs = item.As<gob::StructValue>();
      if (!rs) return Err("gob: wrong type for received field QuerySample.FailedRules");
      RuleResult rr;
      // Fields inside a rule are optional: one that is missing leaves the default, and names not
      // asked for here are skipped.
      if (const Value* x = rs->Find("Id")) rr.Id = str(*x);
      if (const Value* x = rs->Find("Message")) rr.Message = str(*x);
      s.FailedRules.push_back(std::move(rr));
    }
  }
  // The error is set only when the struct was sent, even if some of its own fields were left out
  // as zero.
  if (const Value* p = r.get("ExplainError", &id)) {
    const auto* es = p->As<gob::StructValue>();
    if (!es) return Err("gob: wrong type for received field QuerySample.ExplainError");
    ExplainError e;
    if (const Value* x = es->Find("Code"))
      if (const auto* c = x->As<int64_t>()) e.Code = *c;
    if (const Value* x = es->Find("CodeStr")) e.CodeStr = str(*x);
    if (const Value* x = es->Find("Message")) e.Message = str(*x);
    s.ExplainError = std::move(e);
  }
  r.str("ConnectionId", s.ConnectionId);
  if (const Value* p = r.get("Internal", &id)) {
    const auto* m = p->As<gob::MapEntries>();
    if (!m) return Err("gob: wrong type for received field QuerySample.Internal");
    // When a key occurs twice, the later entry replaces the earlier one.
    for (const auto& [k, v] : m->Entries) s.Internal[str(k)] = str(v);
  }
  r.str("TextEmptyReason", s.TextEmptyReason);
  if (!r.error().empty()) return Err(r.error());
  // Reached only without a field error; zero matches means that the sender's type shares no field
  // name with ours.
  if (r.matched() == 0) return Err("gob: type mismatch: no fields matched QuerySample");
  return s;
}

}  // namespace qv::link
