"""The two databases under the store: the same answers from both, one schema history, and a PostgreSQL
outage answered as a storage condition that passes."""

from __future__ import annotations

import importlib
import shutil
import sqlite3
import tempfile
import time
from contextlib import closing
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import psycopg
import pytest

from localcloud_helpers import api_client, assert_error, assert_no_tracebacks, create, dashboard_session
from postgres_server import PostgresServer
from zelto_localcloud import approver_queue, notify, outcomes, schema
from zelto_localcloud.store import RequestRecord, Store, storage_failure
from zelto_localcloud.testing import LocalCloud

FIRST_TABLES = importlib.import_module("zelto_localcloud.migrations.versions.0001_first_tables")


def record(request_id: str, tenant: str, tool: str, created_at: float, **fields) -> RequestRecord:
    return RequestRecord(
        id=request_id, tenant=tenant, status="pending", warrant_id="w", tool=tool, request_hash=b"\x01" * 32,
        holder_key=b"\x02" * 32, args_canonical_cbor_b64="oA==", approval_context_attestation={"a": 1},
        metadata={"m": "x"}, policy_id=None, threshold=1, approver_keys=None, ttl_seconds=60,
        idempotency_key=None, denied_reason=None, created_at=created_at, expires_at=created_at + 60,
        resolved_at=None, summary="s", stored_bytes=100, **fields,
    )


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    url = request.getfixturevalue("postgres_url") if request.param == "postgresql" else None
    opened = Store(tmp_path, url)
    try:
        yield opened
    finally:
        opened.close()


def test_both_databases_answer_alike(store):
    """What the service relies on and the two dialects could differ in: generated positions, byte
    columns, the tool filter, sums, conflicts, row counts, arrival order and rollback."""
    with store.transaction():
        for n, (tenant, tool) in enumerate([("t1", "Send_Mail"), ("t2", "transfer"), ("t1", "mailbox_read")]):
            store.insert_request(record(f"apr_{n}", tenant, tool, 1000.0 + n))
    listed = store.list_requests(None, 10, tool_part="MAIL")
    assert [r.id for r in listed] == ["apr_2", "apr_0"]
    assert listed[0].seq > listed[1].seq > 0 and listed[0].request_hash == b"\x01" * 32
    assert store.list_requests("pending", 10, tenant="t1", before=listed[0].seq)[0].id == "apr_0"
    assert store.tenant_usage("t1", 1000.5, 0.0) == (2, 1060.0, 200, 1000.0)
    fetched = store.get_request("apr_1")
    assert (fetched.metadata, fetched.approval_context_attestation, fetched.created_at) == ({"m": "x"}, {"a": 1}, 1001.0)

    store.add_api_key("k1", "hash", "primary", 1.0)
    store.add_api_key("k1", "hash", "primary", 2.0)  # a second start keeps the first
    assert [(k.id, k.created_at) for k in store.api_keys()] == [("k1", 1.0)]
    assert store.remove_api_keys("primary") == 1 and store.remove_api_keys("primary") == 0
    store.set_setting("s", "1")
    store.set_setting("s", "2")
    assert store.setting("s") == "2"

    with pytest.raises(RuntimeError), store.transaction():
        store.set_setting("s", "3")
        raise RuntimeError("rolled back")
    assert store.setting("s") == "2"

    # Receipts of one instant keep the order they arrived in.
    from zelto_localcloud import outcomes

    for receipt_id in ("rcpt_b", "rcpt_a", "rcpt_c"):
        outcomes.record(store, receipt_id, "apr_1", {"outcome": "ran"}, 5.0)
    assert [r["receipt_id"] for r in outcomes.receipts_of(store, "apr_1")] == ["rcpt_b", "rcpt_a", "rcpt_c"]
    assert store.schema_revision() == schema.HEAD


def test_schema_history_and_folders_made_before_it(tmp_path):
    assert schema.head_of_history() == schema.HEAD
    # A folder as the versions before the history left it: the tables, user_version 2, no revision.
    folder = tmp_path / "old"
    folder.mkdir()
    old = sqlite3.connect(folder / "localcloud.db")
    for statement in (FIRST_TABLES._STORE + FIRST_TABLES._REQUEST_LIST + FIRST_TABLES._AUDIT_LOG
                      + FIRST_TABLES._NOTIFICATIONS + FIRST_TABLES._OUTCOMES):
        old.execute(statement)
    old.execute("INSERT INTO settings (name, value) VALUES ('server_secret', 'kept')")
    old.execute("PRAGMA user_version=2")
    old.commit()
    old.close()
    reopened = Store(folder)
    try:
        assert (reopened.schema_revision(), reopened.setting("server_secret")) == (schema.HEAD, "kept")
    finally:
        reopened.close()
    # A later version's file is refused, not rewritten.
    newer = sqlite3.connect(folder / "localcloud.db")
    newer.execute("PRAGMA user_version=9")
    newer.commit()
    newer.close()
    with pytest.raises(RuntimeError, match="another version"):
        Store(folder)


def _lookup_escalations(store):
    notify.set_settings(store, {"escalate_after": "1"})
    notify.escalate_due(store, 5000.0, "http://127.0.0.1")


# What looks requests up by status, tenant or hash rather than by id, on a folder of many requests.
@pytest.mark.parametrize("what, lookup", [
    ("requests due for escalation", _lookup_escalations),
    ("a receipt's request by its hash",
     lambda store: outcomes.joined_request(store, "t1", {"request_hash": "01" * 32})),
    ("pending requests without search text", approver_queue.ensure_schema),
    ("a tenant's load", lambda store: store.tenant_load("t1", 5000.0, 0.0)),
    ("a tenant's usage", lambda store: store.tenant_usage("t1", 5000.0, 0.0)),
])
def test_lookups_of_requests_go_by_an_index(tmp_path, what, lookup):
    """The requests table keeps an index on its id only (each create pays for each index): whatever
    finds requests otherwise must find them through the list table's indexes, never by reading every
    request."""
    store = Store(tmp_path)
    try:
        with store.transaction():
            for n in range(50):
                store.insert_request(record(f"apr_{n}", f"t{n % 5}", "tool", 1000.0 + n))
        indexes = {row[1] for row in store.execute("PRAGMA index_list(requests)").fetchall()}
        assert indexes == {"sqlite_autoindex_requests_1"}, indexes  # the UNIQUE id's
        statements = []
        store._conn.set_trace_callback(statements.append)
        try:
            lookup(store)
        finally:
            store._conn.set_trace_callback(None)
        reads = [sql for sql in statements if sql.lstrip().upper().startswith("SELECT")]
        assert reads, what
        for sql in reads:
            plan = [row[3] for row in store.execute("EXPLAIN QUERY PLAN " + sql).fetchall()]
            # "SCAN requests" (or its alias) without "USING ... INDEX" reads the whole table.
            whole = [step for step in plan if step.startswith("SCAN ") and "USING" not in step
                     and step.split()[1] in ("requests", "request_list", "r", "l", "pending_counts", "quota_usage")]
            assert not whole, (what, sql, plan)
    finally:
        store.close()


@pytest.fixture(scope="module")
def own_server():
    """A cluster of this module's own, which its test stops and starts."""
    folder = Path(tempfile.mkdtemp(prefix="zelto-pg-"))
    server = PostgresServer(folder)
    try:
        yield server.start()
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def test_postgresql_outage_is_a_passing_storage_condition(own_server, tmp_path):
    cloud = LocalCloud(tmp_path / "cloud")
    cloud.database = own_server.database()
    with cloud, api_client(cloud) as http, closing(dashboard_session(cloud, "alice")) as browser:
        kept = create(http)["id"]
        pages = [("GET", "/approvals"), ("GET", "/approvals?view=all"), ("GET", f"/approvals?request={kept}"),
                 ("GET", "/approvals/history"), ("GET", "/approvals/pending-count"),
                 ("GET", f"/approvals/{kept}/status"), ("POST", f"/approvals/{kept}/deny"), ("POST", "/signout")]
        own_server.stop()
        try:
            down = [http.get(f"/v1/approvals/requests/{kept}"), http.post("/v1/approvals/requests", json={})]
            # Dashboard pages wait for the database in worker threads: while they wait, the server
            # still answers requests that need no database.
            with ThreadPoolExecutor(len(pages)) as pool:
                waiting = [pool.submit(browser.request, method, path) for method, path in pages]
                assert http.get("/healthz").status_code == 200
                held_up = all(future.done() for future in waiting)
                down += [future.result() for future in waiting]
        finally:
            own_server.restart()
        assert not held_up
        for answer in down:
            assert_error(answer, 503, "storage_unavailable")
        # Back: connections the restart broke are replaced (within a client's retrying), and the
        # acknowledged request is there.
        deadline = time.monotonic() + 30
        while (answer := http.get(f"/v1/approvals/requests/{kept}")).status_code == 503:
            assert time.monotonic() < deadline, answer.text
            time.sleep(0.2)
        assert answer.json()["status"] == "pending"
        assert create(http)["status"] == "pending"
        assert cloud.process.poll() is None
        assert_no_tracebacks(cloud)


@pytest.mark.parametrize("error, kind", [
    (psycopg.errors.DiskFull("disk full"), "full"),
    (psycopg.errors.ReadOnlySqlTransaction("read only"), "unwritable"),
    (psycopg.OperationalError("server closed the connection"), "unreachable"),
    (psycopg.errors.UniqueViolation("duplicate"), None),
    (sqlite3.OperationalError("no such table: x"), None),
])
def test_storage_conditions_of_postgresql(error, kind):
    assert storage_failure(error) == kind


@pytest.mark.parametrize("arguments, code, said", [
    (["--database", "mysql://db/x"], 2, "unsupported database 'mysql'"),
    (["approver", "list", "--database", "postgresql://zelto:hunter2@127.0.0.1:9/nowhere"], 1,
     "cannot use the database postgresql://zelto:***@127.0.0.1:9/nowhere"),
])
def test_a_database_that_cannot_be_used_is_a_clear_error(arguments, code, said, tmp_path):
    from test_localcloud_cli import run

    serve = ["--port", "0"] if arguments[0] == "--database" else []
    result = run(*arguments, "--data-dir", str(tmp_path), *serve)
    assert (result.returncode, "Traceback" in result.stderr, "hunter2" in result.stderr) == (code, False, False)
    assert said in result.stderr
