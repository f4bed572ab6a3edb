"""Who ran it and whether it failed, as the aggregator sees it: the agent reads a capture
of current-driver logins (the first step inside the handshake, then saslContinue), a
duplicate-key insert and a login with a wrong password, and the per-user families and
error metrics carry the users and error codes the server had for each operation."""

import collections

import pytest

from test_metrics_pipeline import agent_metrics, load, summed


def expected_families(truth):
    """Per user: operations, and errors by code, from the server's own log."""
    ops = collections.Counter()
    errors = collections.Counter()
    for op in truth["operations"]:
        user = op["user"] or "unknown_user"
        ops[user] += 1
        code = op["error_code"] or (op["write_error_codes"] or [0])[0]
        if code:
            errors[(user, code)] += 1
    return ops, errors


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "text"])
def test_users_and_error_codes_reach_the_aggregator(tmp_path, binary):
    pcap, truth = load("auth_speculative")
    ops, errors = expected_families(truth)
    # The capture holds what this test is about.
    assert ops["qvtest"] and ("qvtest", 11000) in errors and ("unknown_user", 18) in errors

    got = summed(agent_metrics(tmp_path, pcap, truth["server"]["bind"], binary))

    for user, count in ops.items():
        assert got.get(f"host.users.{user}.tput") == count, user
    for (user, code), count in errors.items():
        assert got.get(f"host.users.{user}.errors.{code}.tput") == count, (user, code)
        assert got.get(f"host.users.{user}.errors.tput") == sum(
            n for (u, _), n in errors.items() if u == user), user
    by_code = collections.Counter()
    for (_, code), count in errors.items():
        by_code[code] += count
    for code, count in by_code.items():
        assert got.get(f"host.totals.queries.errors.{code}.tput") == count, code
    assert got.get("host.totals.queries.errors.tput") == sum(by_code.values())
    # No user the server did not have, and no error it did not report.
    users = {name.split(".")[2] for name in got if name.startswith("host.users.")}
    assert users == set(ops)
    reported = {tuple(name.split(".")[2:5:2]) for name in got
                if name.startswith("host.users.") and ".errors." in name and name.count(".") == 5}
    assert reported == {(user, str(code)) for user, code in errors}
