// The records the metrics-agent link carries, as gob types: full-text query samples to
// the metrics agent, server variables back. Field names and kinds are the ones the Go
// metrics agent declares, so its encoding/gob matches them field by field.
#pragma once

#include "core/error.h"
#include "core/metric_agent_data.h"
#include "link/gob_decoder.h"
#include "link/gob_types.h"
#include "core/query_sample.h"

namespace qv::link {

// QuerySample {Query uint64; Database, User, Origin, ApplicationName string; Host uint64;
// Ts uint32; Latency float64; Text []byte; Truncated bool; SampleError string;
// SampleWarnings uint32; Plan interface{}; FailedRules []RuleResult; ExplainError
// *ExplainError; ConnectionId string; Internal map[string][]byte; TextEmptyReason string}
const gob::TypePtr& QuerySampleType();
// MetricAgentData {Type MetricAgentDataType (uint8); Name, Value string}
const gob::TypePtr& MetricAgentDataType();

gob::Value ToGob(const QuerySample& s);
gob::Value ToGob(const MetricAgentData& d);

// A received record matched to ours by field name, with gob's rules: a field we know must
// arrive with a compatible kind and a value that fits; fields we do not know are skipped;
// a record sharing no field with ours is an error, as is any value that is not a struct.
Result<MetricAgentData> MetricAgentDataFromGob(const gob::Decoded& d);
Result<QuerySample> QuerySampleFromGob(const gob::Decoded& d);

}  // namespace qv::link
