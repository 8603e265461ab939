"""What a recorded program does outside its own code, recorded by the built-in
plugins against the real libraries: SQL, outbound HTTP, log records and
template renders."""

import http.server
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading

import msgpack
import pytest

pytest.importorskip("sarn._sarn")

import sarn  # noqa: E402
from sarn import db  # noqa: E402
from sarn.config import ConfigError, validate  # noqa: E402
from sarn.integrations.outside import common  # noqa: E402

OUTSIDE_TYPES = {"sql_query", "sql_query_end", "http_request", "http_request_end", "log_record",
                 "template_render", "template_render_end"}


def all_records(document):
    records = list(document["frames_of_interest"])
    for thread_records in document["frames"].values():
        records += thread_records
    return records


def record(work, tmp_path, **config):
    """Runs ``work`` under sarn.record; returns (document, value of work)."""
    with sarn.record(db_path=str(tmp_path / "t.db"), config=config, save=False) as recording:
        value = work()
    # Only sys.monitoring tells the recorder which exception a frame ends by.
    EXCEPTIONS_TOLD[0] = recording.profiler.through_monitoring
    return msgpack.unpackb(recording.profiler.build_trace(), strict_map_key=False), value


EXCEPTIONS_TOLD = [False]


def outside(document, *types):
    return [r for r in all_records(document) if r.get("type") in (types or OUTSIDE_TYPES)]


def user_frame_ids(document, co_name):
    return {r["frame_id"] for r in all_records(document) if r.get("type") == "frame" and r["co_name"] == co_name}


def user_frame_id(document, co_name):
    (frame_id,) = user_frame_ids(document, co_name)
    return frame_id


def pairs(document, call_type):
    """(call record, end record) pairs of one kind, in call order."""
    ends = {r["frame_id"]: r for r in outside(document, call_type + "_end")}
    return [(call, ends.get(call["frame_id"])) for call in outside(document, call_type)]


def check_pair(call, end, subtype, site_frame, line):
    assert end is not None, call
    assert call["subtype"] == end["subtype"] == subtype
    assert end["timestamp"] - call["timestamp"] >= 0
    assert call["user_code_call_site"] == {"call_frame_id": site_frame, "line_number": line}


def here():
    """The line of the caller, for the statement it is on."""
    return sys._getframe(1).f_lineno


# --------------------------------------------------------------------------
# Settings


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"record_sql": "yes"}, "'record_sql' must be true or false"),
        ({"record_http": 1}, "'record_http' must be true or false"),
        ({"log_level": "LOUD"}, "'log_level' must be a level name"),
        ({"log_level": -5}, "'log_level' must be a level name"),
        ({"log_level": True}, "'log_level' must be a level name"),
    ],
)
def test_settings_are_checked(settings, message):
    with pytest.raises(ConfigError, match=message):
        validate(settings)


def test_log_level_names_are_normalised():
    assert validate({"log_level": "warning"}) == {"log_level": "WARNING"}
    assert validate({"log_level": 25}) == {"log_level": 25}


# --------------------------------------------------------------------------
# Shared helpers


@pytest.mark.parametrize(
    "url, expected",
    [
        ("http://ann:secret@example.org:8080/a?b=1", "http://example.org:8080/a?b=1"),
        ("https://token@example.org/", "https://example.org/"),
        ("http://example.org/path@x", "http://example.org/path@x"),
        ("/relative?x=1", "/relative?x=1"),
    ],
)
def test_credentials_are_removed_from_urls(url, expected):
    assert common.url_without_credentials(url) == expected


def test_headers_are_masked_and_bounded():
    pairs_in = [("Authorization", "Bearer x"), ("cookie", "a=1"), ("X-Long", "v" * 10_000), ("Accept", "a"),
                ("Accept", "b")] + [("X-%d" % i, "1") for i in range(200)]
    headers = common.masked_headers(pairs_in)
    assert headers["Authorization"] == headers["cookie"] == common.MASK
    assert len(headers["X-Long"]) <= common.MAX_STR
    assert headers["Accept"] == "a, b"
    assert len(headers) == common.MAX_ITEMS


class Unshown:
    def __repr__(self):
        raise AssertionError("a parameter's own repr must not run")


def test_parameter_values_are_bounded_plain_data():
    import datetime
    import decimal

    value = common.bounded_value([list(range(1000)), "s" * 10_000, Unshown(), decimal.Decimal("1.5"),
                                  datetime.date(2024, 1, 2), {"k": b"\x00" * 1000}, (1, (2, (3, (4,))))])
    numbers, text, unshown, amount, day, mapping, nested = value
    assert len(numbers) == common.MAX_ITEMS + 1 and numbers[-1] == "... %d more" % (1000 - common.MAX_ITEMS)
    assert len(text) <= common.MAX_STR
    assert unshown == "<Unshown>"
    assert (amount, day) == ("Decimal('1.5')", "datetime.date(2024, 1, 2)")
    assert len(mapping["k"]) == common.MAX_BYTES
    assert nested == [1, [2, "<tuple of 2>"]]


# --------------------------------------------------------------------------
# SQLAlchemy


def sqlalchemy_work(lines):
    sqlalchemy = pytest.importorskip("sqlalchemy")
    from sqlalchemy import Column, Integer, String, create_engine, insert, select, text
    from sqlalchemy.orm import Session, declarative_base

    Base = declarative_base()

    class Item(Base):
        __tablename__ = "items"
        id = Column(Integer, primary_key=True)
        name = Column(String(50))

    engine = create_engine("sqlite://", poolclass=sqlalchemy.pool.StaticPool)
    Base.metadata.create_all(engine)

    def work():
        with engine.begin() as connection:
            lines["core"] = here(); connection.execute(insert(Item.__table__), [{"name": "a"}, {"name": "b"}])  # noqa: E702
            lines["select"] = here(); rows = connection.execute(select(Item.__table__)).fetchall()  # noqa: E702
        with Session(engine) as session:
            session.add(Item(name="secret-name"))
            lines["flush"] = here(); session.commit()  # noqa: E702
            lines["orm"] = here(); items = session.query(Item).filter(Item.id > 0).all()  # noqa: E702
            names = [item.name for item in items]
        with engine.connect() as connection:
            try:
                lines["error"] = here(); connection.execute(text("SELECT * FROM missing_table"))  # noqa: E702
            except sqlalchemy.exc.OperationalError:
                pass
        return rows, names

    return work


@pytest.mark.parametrize("parameters", [True, False])
def test_sqlalchemy_core_and_orm(tmp_path, parameters):
    lines = {}
    work = sqlalchemy_work(lines)
    document, (rows, names) = record(work, tmp_path, sql_parameters=parameters)
    assert len(rows) == 2 and names == ["a", "b", "secret-name"]
    site = user_frame_id(document, "work")
    found = pairs(document, "sql_query")
    by_line = {}
    for call, end in found:
        check_pair(call, end, "sqlalchemy", site, call["user_code_call_site"]["line_number"])
        assert call["vendor"] == "sqlite" and call["database"] == "sqlite://"
        assert ("params" in call) == parameters
        by_line.setdefault(call["user_code_call_site"]["line_number"], []).append((call, end))
    assert set(by_line) == set(lines.values())
    ((insert_call, insert_end),) = by_line[lines["core"]]
    assert insert_call["sql"].startswith("INSERT INTO items") and insert_call["many"] == 2
    assert insert_end["rowcount"] == 2
    if parameters:
        assert insert_call["params"] == [["a"], ["b"]]
    else:
        assert "secret-name" not in json.dumps(found)
    assert any(call["sql"].startswith("SELECT") for call, _ in by_line[lines["orm"]])
    ((error_call, error_end),) = by_line[lines["error"]]
    assert "error" in error_end and "rowcount" not in error_end
    told = "OperationalError: no such table: missing_table"
    assert error_end["error"] == (told if EXCEPTIONS_TOLD[0] else common.UNKNOWN_ERROR)
    assert all("error" not in end for call, end in found if call is not error_call)


# --------------------------------------------------------------------------
# sqlite3 used directly

SQLITE_SCRIPT = """
import sqlite3


def setup(conn):
    conn.executescript("create table item (id integer primary key, name text);")
    conn.executemany("insert into item (name) values (?)", [("tea",), ("milk",)])


def names(conn):
    cursor = conn.cursor()
    cursor.execute("select name from item where id > :low", {"low": 0})
    return [row[0] for row in cursor.fetchall()]


def broken(conn):
    try:
        conn.execute("select nope from item")
    except sqlite3.OperationalError:
        return "caught"


conn = sqlite3.connect("shop.db")
print(names(conn) if setup(conn) is None else None, broken(conn))
"""


def test_sqlite3_used_directly(tmp_path):
    """A script's own sqlite3 statements, through `sarn run` and `sarn show`,
    each with its exception's type on every interpreter (the recording
    cursor keeps it)."""
    (tmp_path / "shop.py").write_text(SQLITE_SCRIPT)
    sarn_cli = [sys.executable, "-m", "sarn"]
    ran = subprocess.run(sarn_cli + ["run", "shop.py"], cwd=str(tmp_path), capture_output=True, text=True,
                         timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.startswith("['tea', 'milk'] caught")
    shown = subprocess.run(sarn_cli + ["show", "latest"], cwd=str(tmp_path), capture_output=True, text=True,
                           timeout=120).stdout
    lines = [line.strip() for line in shown.splitlines() if line.strip().startswith("SQL ")]
    assert [line.split("  ")[1] for line in lines] == [
        "create table item (id integer primary key, name text);", "insert into item (name) values (?)",
        "select name from item where id > :low", "select nope from item"]
    assert "[['tea'], ['milk']]  2 parameter sets" in lines[1] and lines[1].endswith("2 rows  shop.py:7")
    assert "{'low': 0}" in lines[2] and lines[2].endswith("shop.py:12")
    assert "!! OperationalError: no such column: nope" in lines[3]
    assert "4 SQL queries" in shown
    # The listing's count and time, counted while recording, are what the stored records say.
    db_path = str(tmp_path / ".sarn" / "db.sqlite3")
    [info] = db.list_traces(db_path)
    with db.open_trace(db_path, info.id) as stream:
        read = db._summarise(stream.read())
    assert info.sql_count == read["sql_count"] == 4
    assert info.sql_time == pytest.approx(read["sql_time"], rel=1e-9) and info.sql_time > 0


def test_sqlite3_connections_stay_what_the_program_made(tmp_path):
    import sqlite3

    class Logged(sqlite3.Cursor):
        ran = []

        def execute(self, sql, parameters=()):
            self.ran.append(sql)
            return super().execute(sql, parameters)

    class Shop(sqlite3.Connection):
        def cursor(self, factory=Logged):
            return super().cursor(factory)

    def work():
        plain = sqlite3.connect(":memory:")
        shop = sqlite3.connect(":memory:", factory=Shop)
        shop.cursor().execute("select 1")
        shown = (type(plain).__name__, type(plain).__module__, repr(plain).split(" at ")[0],
                 isinstance(shop, Shop), type(shop.cursor()).__name__, Logged.ran)
        with pytest.raises(TypeError):
            plain.execute()  # the same arguments are refused
        untouched = sqlite3.dbapi2.connect(":memory:")
        untouched.execute("select 2")
        return shown, type(untouched) is sqlite3.Connection

    document, (shown, dbapi2_untouched) = record(work, tmp_path, sql_parameters=False)
    assert shown == ("Connection", "sqlite3", "<sqlite3.Connection object", True, "Logged", ["select 1"])
    assert dbapi2_untouched  # Django and SQLAlchemy connect there, and are recorded by their own plugins
    assert [(call["sql"], call["database"], "params" in call) for call, _ in pairs(document, "sql_query")] == [
        ("select 1", ":memory:", False)]


# --------------------------------------------------------------------------
# psycopg 3: its cursors are Python code in psycopg/cursor.py and
# psycopg/cursor_async.py; stand-ins with the same signatures in files of
# those names, since no PostgreSQL server runs here.

PSYCOPG_CURSOR = """
class Info:
    dbname = "shop"


class Connection:
    info = Info()


class Cursor:
    connection = Connection()
    rowcount = -1

    def execute(self, query, params=None, *, prepare=None, binary=None):
        if query == "SELECT broken":
            raise RuntimeError("server closed the connection")
        self.rowcount = 1
        return self

    def executemany(self, query, params_seq, *, returning=False):
        self.rowcount = len(params_seq)
"""

PSYCOPG_ASYNC_CURSOR = """
import asyncio

from cursor import Cursor


class AsyncCursor(Cursor):
    async def execute(self, query, params=None, *, prepare=None, binary=None):
        await asyncio.sleep(0)  # suspended twice: still one record pair
        await asyncio.sleep(0)
        self.rowcount = 2
        return self
"""


def test_psycopg_cursor_signatures_are_the_ones_read():
    psycopg = pytest.importorskip("psycopg")
    import inspect

    from sarn.integrations.outside import psycopg_sql

    for cursor, names in [(psycopg.Cursor, ("query", "params")), (psycopg.AsyncCursor, ("query", "params"))]:
        for method, arguments in [("execute", names), ("executemany", ("query", "params_seq"))]:
            function = getattr(cursor, method)
            assert os.path.basename(function.__code__.co_filename) in psycopg_sql._CURSOR_FILES
            assert tuple(inspect.signature(function).parameters)[1:3] == arguments


def test_psycopg_cursors(tmp_path, monkeypatch):
    import asyncio
    import importlib

    folder = tmp_path / "psycopg"
    folder.mkdir()
    (folder / "cursor.py").write_text(PSYCOPG_CURSOR)
    (folder / "cursor_async.py").write_text(PSYCOPG_ASYNC_CURSOR)
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.delitem(sys.modules, "cursor", raising=False)
    cursor = importlib.import_module("cursor").Cursor()
    async_cursor = importlib.import_module("cursor_async").AsyncCursor()
    lines = []

    def work():
        lines.append(here()); cursor.execute("SELECT %s", [7])  # noqa: E702
        lines.append(here()); cursor.executemany("INSERT INTO t VALUES (%s)", [(1,), (2,), (3,)])  # noqa: E702
        try:
            lines.append(here()); cursor.execute("SELECT broken")  # noqa: E702
        except RuntimeError:
            pass
        lines.append(here()); asyncio.run(async_cursor.execute("SELECT 2"))  # noqa: E702

    try:
        document, _ = record(work, tmp_path)
    finally:
        sys.modules.pop("cursor_async", None)
    site = user_frame_id(document, "work")
    found = pairs(document, "sql_query")
    assert [call["sql"] for call, _ in found] == ["SELECT %s", "INSERT INTO t VALUES (%s)", "SELECT broken",
                                                  "SELECT 2"]
    for (call, end), line in zip(found, lines):
        check_pair(call, end, "psycopg", site, line)
        assert (call["database"], call["vendor"]) == ("shop", "postgresql")
    (one, one_end), (many, many_end), (broken, broken_end), (awaited, awaited_end) = found
    assert one["params"] == [7] and "many" not in one and one_end["rowcount"] == 1
    assert many["many"] == 3 and many["params"] == [[1], [2], [3]] and many_end["rowcount"] == 3
    assert "error" in broken_end and "rowcount" not in broken_end
    assert awaited_end["rowcount"] == 2 and "error" not in awaited_end
    assert len(outside(document, "sql_query_end")) == 4


# --------------------------------------------------------------------------
# Outbound HTTP against a local server


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/redirect"):
            self.send_response(302)
            self.send_header("Location", "/landing")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"path": self.path, "auth": self.headers.get("Authorization")}).encode()
        self.send_response(404 if self.path.startswith("/missing") else 200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Set-Cookie", "session=abc")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield "127.0.0.1:%d" % httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()


def urllib_get(address, lines):
    import urllib.error
    import urllib.request

    def work():
        request = urllib.request.Request("http://%s/data?x=1" % address, headers={"Authorization": "Bearer t0k"})
        lines.append(here()); body = urllib.request.urlopen(request, timeout=10).read()  # noqa: E702
        try:
            lines.append(here()); urllib.request.urlopen("http://%s/missing" % address, timeout=10)  # noqa: E702
        except urllib.error.HTTPError:
            pass
        return json.loads(body)

    return work


def requests_get(address, lines):
    requests = pytest.importorskip("requests")

    def work():
        with requests.Session() as session:
            lines.append(here()); response = session.get("http://ann:pw@%s/data?x=1" % address, timeout=10)  # noqa: E702
            lines.append(here()); session.get("http://%s/missing" % address, timeout=10)  # noqa: E702
        return response.json()

    return work


def httpx_get(address, lines):
    httpx = pytest.importorskip("httpx")

    def work():
        with httpx.Client(auth=("ann", "pw")) as client:
            lines.append(here()); response = client.get("http://%s/data?x=1" % address)  # noqa: E702
            lines.append(here()); client.get("http://%s/missing" % address)  # noqa: E702
        return response.json()

    return work


def httpx_async_get(address, lines):
    httpx = pytest.importorskip("httpx")
    import asyncio

    async def fetch():
        async with httpx.AsyncClient(auth=("ann", "pw")) as client:
            lines.append(here()); response = await client.get("http://%s/data?x=1" % address)  # noqa: E702
            lines.append(here()); await client.get("http://%s/missing" % address)  # noqa: E702
        return response.json()

    def work():
        return asyncio.run(fetch())

    return work


@pytest.mark.parametrize(
    "client, subtype, caller",
    [(urllib_get, "http.client", "work"), (requests_get, "http.client", "work"), (httpx_get, "httpx", "work"),
     (httpx_async_get, "httpx", "fetch")],
)
def test_outbound_http(tmp_path, server, client, subtype, caller):
    lines = []
    document, answer = record(client(server, lines), tmp_path)
    assert answer == {"path": "/data?x=1", "auth": answer["auth"]} and answer["auth"]  # the header went unchanged
    found = pairs(document, "http_request")
    assert len(found) == 2, found
    (call, end), (missing_call, missing_end) = found
    # A coroutine's frame may be recorded under one id per resumption.
    for (one_call, one_end), line in zip(found, lines):
        site = one_call["user_code_call_site"]["call_frame_id"]
        assert site in user_frame_ids(document, caller)
        check_pair(one_call, one_end, subtype, site, line)
    assert (call["method"], call["url"]) == ("GET", "http://%s/data?x=1" % server)
    assert {name.lower(): value for name, value in call["request_headers"].items()}["authorization"] == "***"
    assert (end["status"], end["response_size"]) == (200, len(json.dumps(answer)))
    response_headers = {name.lower(): value for name, value in end["response_headers"].items()}
    assert (response_headers["set-cookie"], response_headers["content-type"]) == ("***", "application/json")
    assert missing_call["url"] == "http://%s/missing" % server and missing_end["status"] == 404


def test_each_hop_of_a_redirect_is_a_request(tmp_path, server):
    import urllib.request

    def work():
        return urllib.request.urlopen("http://%s/redirect" % server, timeout=10).read()

    document, _ = record(work, tmp_path)
    found = pairs(document, "http_request")
    assert [(call["url"].rpartition("/")[2], end["status"]) for call, end in found] == [("redirect", 302),
                                                                                         ("landing", 200)]


def refused_by_httpx(url):
    httpx = pytest.importorskip("httpx")
    with pytest.raises(httpx.ConnectError):
        httpx.get(url)
    return "ConnectError: "


def refused_by_urllib(url):
    import urllib.error
    import urllib.request

    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(url, timeout=10)
    return "ConnectionRefusedError: "


def refused_by_requests(url):
    requests = pytest.importorskip("requests")
    with pytest.raises(requests.ConnectionError):
        requests.get(url, timeout=10)
    return "NewConnectionError: "


@pytest.mark.parametrize("fetch", [refused_by_httpx, refused_by_urllib, refused_by_requests])
def test_a_refused_connection_is_an_error_of_the_request(tmp_path, fetch):
    import socket

    with socket.socket() as probe:  # a port that nothing listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    url = "http://127.0.0.1:%d/path" % port
    told = []
    document, _ = record(lambda: told.append(fetch(url)), tmp_path)
    ((call, end),) = pairs(document, "http_request")
    assert (call["method"], call["url"]) == ("GET", url)
    assert end is not None and "error" in end and "status" not in end
    assert end["timestamp"] >= call["timestamp"]
    assert end["error"].startswith(told[0]) if EXCEPTIONS_TOLD[0] else end["error"] == common.UNKNOWN_ERROR


# --------------------------------------------------------------------------
# Log records


def test_log_records_reaching_handlers(tmp_path):
    logger = logging.getLogger("shop.orders")
    handler = logging.NullHandler()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    before = (logger.level, list(logger.handlers), logger.propagate, logging.getLogger().level)
    lines = []

    def work():
        lines.append(here()); logger.info("order %s of %d items", "A1", 3)  # noqa: E702
        try:
            {}["missing"]
        except KeyError:
            lines.append(here()); logger.exception("lookup failed")  # noqa: E702
        lines.append(here()); logger.warning("careful")  # noqa: E702
        logging.getLogger("shop.quiet").debug("below the root's level: never reaches a handler")

    try:
        document, _ = record(work, tmp_path)
    finally:
        logger.removeHandler(handler)
    assert (logger.level, logger.handlers, logger.propagate, logging.getLogger().level) == (
        before[0], before[1][:-1], before[2], before[3])
    site = user_frame_id(document, "work")
    logs = [r for r in outside(document, "log_record") if r["logger"].startswith("shop.")]
    assert [(r["level"], r["levelno"], r["logger"]) for r in logs] == [
        ("INFO", 20, "shop.orders"), ("ERROR", 40, "shop.orders"), ("WARNING", 30, "shop.orders")]
    assert [r["user_code_call_site"] for r in logs] == [{"call_frame_id": site, "line_number": line} for line in lines]
    info, error, bad = logs
    assert info["message"] == "order A1 of 3 items" and "exception" not in info
    assert error["message"] == "lookup failed"
    assert error["exception"].startswith("Traceback") and error["exception"].endswith("KeyError: 'missing'")
    assert bad["message"] == "careful"
    assert not outside(document, "log_record_end")


def test_a_message_that_cannot_be_formatted_is_kept_as_written():
    from sarn.integrations.outside import log_records

    record = logging.LogRecord("shop", logging.WARNING, __file__, 1, "%d bad", ("x",), None)
    assert log_records._message(record) == "%d bad (formatting it raised TypeError)"


@pytest.mark.parametrize("level, expected", [("WARNING", ["ERROR", "WARNING"]), (40, ["ERROR"]), ("DEBUG", ["DEBUG", "ERROR", "WARNING"])])
def test_log_level_setting(tmp_path, level, expected):
    logger = logging.getLogger("shop.levels")
    handler = logging.NullHandler()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)

    def work():
        logger.debug("d")
        logger.error("e")
        logger.warning("w")

    try:
        document, _ = record(work, tmp_path, log_level=level)
    finally:
        logger.removeHandler(handler)
    assert [r["level"] for r in outside(document, "log_record") if r["logger"] == "shop.levels"] == expected


# --------------------------------------------------------------------------
# Jinja2


def test_jinja2_templates(tmp_path):
    jinja2 = pytest.importorskip("jinja2")
    import asyncio

    environment = jinja2.Environment(loader=jinja2.DictLoader({"page.html": "<p>{{ name }}</p>{% include 'part.html' %}",
                                                              "part.html": "part", "bad.html": "{{ 1 // 0 }}"}))
    async_environment = jinja2.Environment(loader=environment.loader, enable_async=True)
    lines = []

    def work():
        lines.append(here()); page = environment.get_template("page.html").render(name="ann")  # noqa: E702
        lines.append(here()); inline = environment.from_string("{{ 2 + 2 }}").render()  # noqa: E702
        try:
            lines.append(here()); environment.get_template("bad.html").render()  # noqa: E702
        except ZeroDivisionError:
            pass
        lines.append(here()); sync_of_async = async_environment.get_template("page.html").render(name="bo")  # noqa: E702
        lines.append(here()); in_loop = asyncio.run(async_environment.get_template("page.html").render_async(name="cy"))  # noqa: E702
        return page, inline, sync_of_async, in_loop

    document, rendered = record(work, tmp_path)
    assert rendered == ("<p>ann</p>part", "4", "<p>bo</p>part", "<p>cy</p>part")
    site = user_frame_id(document, "work")
    found = pairs(document, "template_render")
    assert [(call["template"], call["engine"]) for call, _ in found] == [
        ("page.html", "jinja2"), ("<string>", "jinja2"), ("bad.html", "jinja2"), ("page.html", "jinja2"),
        ("page.html", "jinja2")]
    for (call, end), line in zip(found, lines):
        check_pair(call, end, "jinja2", site, line)
    assert ["error" in end for _, end in found] == [False, False, True, False, False]
    if not EXCEPTIONS_TOLD[0]:
        assert found[2][1]["error"] == common.UNKNOWN_ERROR
    else:
        assert found[2][1]["error"].startswith("ZeroDivisionError")


# --------------------------------------------------------------------------
# Django: the ORM and templates, in a program of their own (Django's
# settings are configured once per process)

DJANGO_PROGRAM = """
    import json
    import sys

    import django
    from django.conf import settings

    folder, debug, config = sys.argv[1], sys.argv[2] == "debug", json.loads(sys.argv[3])
    settings.configure(
        DEBUG=debug,
        INSTALLED_APPS=["django.contrib.contenttypes"],
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": folder + "/app.sqlite3"}},
        TEMPLATES=[{"BACKEND": "django.template.backends.django.DjangoTemplates", "DIRS": [folder]}],
    )
    django.setup()
    from django.core.management import call_command

    call_command("migrate", verbosity=0)

    import sarn
    from django.contrib.contenttypes.models import ContentType
    from django.db import DatabaseError, connection
    from django.template import Context, Template
    from django.template.loader import render_to_string

    lines = {}


    def here():
        return sys._getframe(1).f_lineno


    def work():
        lines["create"] = here(); ContentType.objects.create(app_label="shop", model="secret")
        lazy = ContentType.objects.filter(app_label="never-evaluated")
        lines["select"] = here(); found = list(ContentType.objects.filter(app_label="shop"))
        with connection.cursor() as cursor:
            lines["many"] = here(); cursor.executemany("INSERT INTO django_content_type (app_label, model) VALUES (%s, %s)", [("a", "b"), ("c", "d")])
            try:
                lines["error"] = here(); cursor.execute("SELECT * FROM missing_table")
            except DatabaseError:
                pass
        lines["page"] = here(); page = render_to_string("page.html", {"items": found})
        lines["inline"] = here(); inline = Template("{{ n }}!").render(Context({"n": 3}))
        return page, inline, lazy


    with sarn.record(db_path=folder + "/traces.sqlite3", config=config) as recording:
        page, inline, lazy = work()
    print(json.dumps({"trace_id": recording.trace_id, "lines": lines, "page": page, "inline": inline}))
"""


@pytest.mark.slow
@pytest.mark.parametrize(
    "mode, config",
    [("plain", {}), ("debug", {"sql_parameters": False}), ("plain", {"record_sql": False, "record_templates": False})],
)
def test_django_orm_and_templates(tmp_path, mode, config):
    pytest.importorskip("django")
    (tmp_path / "app.py").write_text(textwrap.dedent(DJANGO_PROGRAM))
    (tmp_path / "page.html").write_text("{% for item in items %}{{ item.model }}{% endfor %}{% include 'part.html' %}")
    (tmp_path / "part.html").write_text("-part")
    done = subprocess.run([sys.executable, "app.py", str(tmp_path), mode, json.dumps(config)], cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                          env=dict(os.environ, PYTHONPATH=""))
    assert done.returncode == 0, done.stderr.decode()
    result = json.loads(done.stdout.decode().splitlines()[-1])
    assert (result["page"], result["inline"]) == ("secret-part", "3!")
    document = msgpack.unpackb(db.load_trace(str(tmp_path / "traces.sqlite3"), result["trace_id"]),
                               strict_map_key=False)
    site = user_frame_id(document, "work")
    lines = result["lines"]
    queries = pairs(document, "sql_query")
    templates = pairs(document, "template_render")
    if not config.get("record_sql", True):
        assert queries == [] and templates == [] and outside(document, "sql_query_end", "template_render_end") == []
        return
    for call, end in queries:
        check_pair(call, end, "django", site, call["user_code_call_site"]["line_number"])
        assert (call["database"], call["vendor"]) == ("default", "sqlite")
        assert ("params" in call) == config.get("sql_parameters", True)
    # One record pair per query, whether DEBUG wraps the cursor or not; the
    # lazy queryset that is never evaluated runs no query.
    assert [call["user_code_call_site"]["line_number"] for call, _ in queries] == [
        lines["create"], lines["select"], lines["many"], lines["error"]]
    assert "never-evaluated" not in json.dumps(queries)
    create, select, many, error = queries
    # An INSERT ... RETURNING (newer SQLite) counts its rows as they are fetched.
    assert create[0]["sql"].startswith("INSERT INTO") and create[1]["rowcount"] in (0, 1)
    assert select[0]["sql"].startswith("SELECT")
    assert "many" not in select[0] and many[0]["many"] == 2 and many[1]["rowcount"] == 2
    if config.get("sql_parameters", True):
        assert create[0]["params"] == ["shop", "secret"] and many[0]["params"] == [["a", "b"], ["c", "d"]]
    assert "error" in error[1] and "error" not in select[1]
    if sys.version_info >= (3, 12):
        assert error[1]["error"] == "OperationalError: no such table: missing_table"
    assert [(call["template"], call["engine"]) for call, _ in templates] == [
        ("page.html", "django"), ("part.html", "django"), ("<string>", "django")]
    for (call, end), line in zip(templates, [lines["page"], lines["page"], lines["inline"]]):
        check_pair(call, end, "django", site, line)


# --------------------------------------------------------------------------
# Each kind can be switched off


def logging_work():
    logger = logging.getLogger("shop.off")
    logger.addHandler(logging.NullHandler())
    return lambda: logger.error("e")


def jinja2_work():
    jinja2 = pytest.importorskip("jinja2")
    return jinja2.Template("x").render


def sqlalchemy_off_work():
    sqlalchemy = pytest.importorskip("sqlalchemy")
    engine = sqlalchemy.create_engine("sqlite://")

    def work():
        with engine.connect() as connection:
            connection.execute(sqlalchemy.text("SELECT 1"))

    return work


@pytest.mark.parametrize(
    "setting, make_work, types",
    [
        ("record_logs", logging_work, ("log_record",)),
        ("record_templates", jinja2_work, ("template_render", "template_render_end")),
        ("record_sql", sqlalchemy_off_work, ("sql_query", "sql_query_end")),
        ("record_http", None, ("http_request", "http_request_end")),
    ],
)
def test_each_kind_can_be_switched_off(tmp_path, request, setting, make_work, types):
    if make_work is None:
        address = request.getfixturevalue("server")
        make_work = lambda: urllib_get(address, [])  # noqa: E731
    work = make_work()
    on, _ = record(work, tmp_path)
    off, _ = record(work, tmp_path, **{setting: False})
    assert outside(on, *types)
    assert outside(off, *types) == []


def test_user_plugins_run_beside_the_builtin_ones(tmp_path):
    logger = logging.getLogger("shop.beside")
    logger.addHandler(logging.NullHandler())

    def mine(value):
        return value

    spec = {"co_names": ["mine"], "path_fragment": "", "call_type": "mine", "return_type": "mine_end",
            "process": lambda frame, event, arg, context: {"seen": event}}

    def work():
        logger.error("e")
        return mine(1)

    document, _ = record(work, tmp_path, plugins=[spec])
    assert [r["seen"] for r in all_records(document) if r.get("type") in ("mine", "mine_end")] == ["call", "return"]
    assert [r["message"] for r in outside(document, "log_record") if r["logger"] == "shop.beside"] == ["e"]
