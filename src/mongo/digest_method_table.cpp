/*
 * Maps lower-case command names to the settings that steer their digest. The map is built on the
 * first lookup from a few hand-written rows and two name lists, and is only read after that. A
 * command without special needs still gets a row, with every setting at its default, so a lookup
 * can tell a known command from an unknown one. Argument and collection extractors are stored as
 * plain function pointers; nothing here calls them.
 */
#include "mongo/digest_method_table.h"

#include <array>

#include "mongo/digest_args.h"

namespace qv::mongo {

namespace {

// Commands whose first element's value names the collection and nothing more.
constexpr std::array<std::string_view, 35> kCollectionOnly = {
    "aggregate",
    "count",
    "distinct",
    "mapreduce",
    "geonear",
    "geosearch",
    "parallelcollectionscan",
    "plancachelistfilters",
    "plancachesetfilter",
    "plancacheclearfilters",
    "plancachelistqueryshapes",
    "plancachelistplans",
    "plancacheclear",
    "cleanuporphaned",
    "mergechunks",
    "shardcollection",
    "split",
    "movechunk",
    "renamecollection",
    "drop",
    "create",
    "clonecollection",
    "clonecollectionascapped",
    "converttocapped",
    "createindexes",
    "listindexes",
    "dropindexes",
    "deleteindexes",
    "compact",
    "collmod",
    "reindex",
    "touch",
    "collstats",
    "datasize",
    "indexstats",
};

// Known commands that need no special treatment.
constexpr std::array<std::string_view, 141> kPlain = {
    "group",
    "geowalk",
    "eval",
    "getlasterror",
    "getpreverror",
    "reseterror",
    "logout",
    "copydbgetnonce",
    "getnonce",
    "authschemaupgrade",
    "saslcontinue",
    "copydbsaslstart",
    "createuser",
    "updateuser",
    "dropuser",
    "dropallusersfromdatabase",
    "grantrolestouser",
    "revokerolesfromuser",
    "usersinfo",
    "createrole",
    "updaterole",
    "droprole",
    "dropallrolesfromdatabase",
    "grantprivilegestorole",
    "revokeprivilegesfromrole",
    "grantrolestorole",
    "revokerolesfromrole",
    "rolesinfo",
    "invalidateusercache",
    "replsetfreeze",
    "replsetinitiate",
    "replsetmaintenance",
    "replsetreconfig",
    "replsetstepdown",
    "replsetsyncfrom",
    "resync",
    "applyops",
    "ismaster",
    "replsetgetconfig",
    "flushrouterconfig",
    "addshard",
    "balancerstart",
    "balancerstatus",
    "balancerstop",
    "checkshardingindex",
    "enablesharding",
    "listshards",
    "removeshard",
    "getshardmap",
    "getshardversion",
    "setshardversion",
    "shardingstate",
    "unsetsharding",
    "splitchunk",
    "splitvector",
    "mediankey",
    "moveprimary",
    "isdbgrid",
    "addshardtozone",
    "removeshardfromzone",
    "updatezonekeyrange",
    "copydb",
    "dropdatabase",
    "listcollections",
    "clone",
    "filemd5",
    "fsync",
    "clean",
    "connpoolsync",
    "connectionstatus",
    "setparameter",
    "getparameter",
    "repairdatabase",
    "repaircursor",
    "shutdown",
    "logrotate",
    "killop",
    "setfeaturecompatibilityversion",
    "explain",
    "listdatabases",
    "dbhash",
    "driveroidtest",
    "listcommands",
    "availablequeryoptions",
    "buildinfo",
    "connpoolstats",
    "shardconnpoolstats",
    "dbstats",
    "cursorinfo",
    "diaglogging",
    "getcmdlineopts",
    "netstat",
    "ping",
    "profile",
    "validate",
    "top",
    "whatsmyuri",
    "getlog",
    "hostinfo",
    "serverstatus",
    "features",
    "isself",
    "currentop",
    "getfreemonitoringstatus",
    "handshake",
    "recvchunkabort",
    "recvchunkcommit",
    "recvchunkstart",
    "recvchunkstatus",
    "replsetfresh",
    "mapreduce.shardedfinish",
    "transfermods",
    "replsetheartbeat",
    "replsetgetrbid",
    "migrateclone",
    "replsetelect",
    "writebacksqueued",
    "writebacklisten",
    "configsvrbalancerstatus",
    "testdistlockwithskew",
    "testdistlockwithsynccluster",
    "captrunc",
    "emptycapped",
    "godinsert",
    "hashbsonelement",
    "journallatencytest",
    "sleep",
    "replsettest",
    "forceerror",
    "skewclockcommand",
    "configurefailpoint",
    "logapplicationmessage",
    "replsetupdateposition",
    "appendoplognote",
    "dotxn",
    "refreshlogicalsessioncachenow",
    "committransaction",
    "aborttransaction",
    "preparetransaction",
    "clearlog",
    "endsessions",
};

// The keys are views of string literals, which live as long as the process, so the map owns no
// text. The three sources add at most 10 + 35 + 141 = 186 rows, so reserving 256 avoids a rehash
// while filling.
std::unordered_map<std::string_view, MongoMethodDesc> buildTable() {
  std::unordered_map<std::string_view, MongoMethodDesc> t;
  t.reserve(256);
  t["find"] = {.HasCollection = true, .ItsAfind = true};
  // The troublesome field must be named for each command, because the argument whose data varies
  // so much differs: "update" here, but "updates" for the update command and "documents" for
  // insert.
  t["findandmodify"] = {.HasCollection = true, .ItsAfind = true, .TroublesomeField = "update"};
  t["insert"] = {.HasCollection = true, .TroublesomeField = "documents"};
  t["update"] = {.HasCollection = true, .TroublesomeField = "updates"};
  t["delete"] = {.HasCollection = true, .TroublesomeField = "deletes"};
  // The first element of a getMore holds the cursor id, not the collection, so an extractor has to
  // find the name in another element.
  t["getmore"] = {.HasCollection = true, .Coll = getMoreCollection};
  // Here the first element does name the collection, so no collection extractor is set; the
  // extractor given supplies the argument text instead.
  t["killcursors"] = {.HasCollection = true, .Args = killCursorsArgs};
  // HasCollection stays false for the two login commands, since the value of their first element
  // is not a collection name.
  t["authenticate"] = {.Args = authenticateArgs};
  t["saslstart"] = {.Args = saslStartArgs};
  t["replsetgetstatus"] = {.IgnoreWarnings = true};
  // Assignment replaces an existing row. A name that has a row above must therefore stay out of
  // both lists, or its extractors and flags would be lost without any error.
  for (auto name : kCollectionOnly) t[name] = {.HasCollection = true};
  // A name also present in kCollectionOnly would lose HasCollection here. The declared size of
  // each array must match its list: a larger one compiles, but pads the array with empty views,
  // and the loop would then add a row for the empty name.
  for (auto name : kPlain) t[name] = {};
  return t;
}

}  // namespace

// The local static is initialised once even if several threads make the first call together. Later
// calls read a map that does not change, so they need no lock.
const std::unordered_map<std::string_view, MongoMethodDesc>& MethodTable() {
  static const auto table = buildTable();
  return table;
}

// The comparison is exact, so the caller must lower the name first: "findandmodify" is found,
// "findAndModify" is not. The returned pointer refers into the static table; it stays valid
// between calls and must not be freed.
const MongoMethodDesc* LookupMethod(std::string_view lowerName) {
  const auto& t = MethodTable();
  auto it = t.find(lowerName);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace qv::mongo
