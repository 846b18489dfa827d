"""The short cuts of the receive loop and the sends: taken only while every object they skip is the real
one, and then indistinguishable from the full path (same handlers, order, log lines and exceptions)."""

import asyncio
import gc
import json
import logging
import math
import os
import subprocess
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from linkwire_peers import LOGGER
from zentrivo_master.ide.gui import linkwire

Client = linkwire.WebSocketClient


def handle(client, raw):
    asyncio.run(client._handle_message(raw))


def record_handlers(client):
    """Replaces the handlers by recorders on the instance; returns what they are called with."""
    calls = []
    for name in dict.fromkeys(m.__name__ for m in client.MESSAGE_HANDLERS.values()):
        setattr(client, name, lambda data, name=name: calls.append((name, data)))
    client._setup_message_handlers()
    return calls


def test_each_short_cut_is_taken_while_nothing_is_replaced(connected, business_layer, qtbot, short_cuts_taken):
    connected.send_message({"type": "a"})
    connected.send_text_message("raw")
    connected.send_and_wait_response({"type": "q"}, lambda response: None, "q_response", 30)
    business_layer.send({"type": "stdout", "content": "x"})
    expected = {
        "send_message",
        "_async_send",
        "_async_send_text",
        "_check_timeout",
        "_handle_message",
        "_try_handle_response",
    }
    qtbot.waitUntil(lambda: expected <= set(short_cuts_taken), timeout=5000)


# ---- _handle_message and _try_handle_response replaced --------------------------------------------


def spy_on_handle_message(seen):
    original = vars(Client)["_handle_message"]

    async def _handle_message(self, raw_message):
        seen.append(raw_message)
        await original(self, raw_message)

    return _handle_message


def replace_in_class(monkeypatch, client, name, spy):
    monkeypatch.setattr(Client, name, spy)
    return client


def shadow_on_instance(monkeypatch, client, name, spy):
    setattr(client, name, types.MethodType(spy, client))
    return client


def override_in_subclass(monkeypatch, client, name, spy):
    client.__class__ = type("Derived", (Client,), {name: spy})
    return client


REPLACEMENTS = [replace_in_class, shadow_on_instance, override_in_subclass]


@pytest.mark.parametrize("replace", REPLACEMENTS)
def test_replaced_handle_message_is_awaited_for_every_frame(
    replace, monkeypatch, make_client, window, business_layer, qtbot
):
    seen = []
    client = replace(
        monkeypatch, make_client(window, business_layer.port), "_handle_message", spy_on_handle_message(seen)
    )
    client.start()
    qtbot.waitUntil(client.is_connected, timeout=5000)
    frames = [{"type": "stdout", "content": f"line {i}"} for i in range(5)]
    business_layer.send(*frames)
    qtbot.waitUntil(lambda: "line 4" in window.console_texts(), timeout=5000)
    assert seen == [json.dumps(f) for f in frames]
    assert [t for t in window.console_texts() if t.startswith("line")] == [f"line {i}" for i in range(5)]


@pytest.mark.parametrize("replace", REPLACEMENTS)
def test_replaced_try_handle_response_is_called_for_every_message(replace, monkeypatch, window):
    offered = []

    def _try_handle_response(self, message):
        offered.append(message)
        return message.get("consumed", False)

    client = replace(monkeypatch, Client(window), "_try_handle_response", _try_handle_response)
    routed = record_handlers(client)
    handle(client, '{"type": "stdout", "consumed": true}')
    handle(client, '{"type": "stderr"}')
    assert offered == [{"type": "stdout", "consumed": True}, {"type": "stderr"}]
    assert routed == [("_handle_stderr", {"type": "stderr"})]


def test_unmatched_argument_types_fail_as_the_method_call_would(window, caplog):
    """With the real methods, a decoded document that is not a dict reaches _try_handle_response's
    own argument check (only a replaced `json` can produce one whose .get works)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    client = Client(window)

    class Mapping(dict):
        pass

    linkwire_json = types.SimpleNamespace(loads=lambda raw: Mapping(type="stdout"), JSONDecodeError=ValueError)
    original, linkwire.json = linkwire.json, linkwire_json
    try:
        handle(client, "{}")
    finally:
        linkwire.json = original
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == (
        "[WebSocketClient] Error handling message: Argument 'message' has incorrect type (expected dict, got Mapping)"
    )


# ---- the sends' own methods replaced --------------------------------------------------------------

SENDS = [
    ("_async_send", lambda c: c.send_message({"type": "a"}), {"type": "a"}),
    ("_async_send_text", lambda c: c.send_text_message("raw"), "raw"),
    ("_async_send_text", lambda c: c.sendTextMessage("alias"), "alias"),
    ("send_message", lambda c: c.send_and_wait_response({"request_id": "r"}, print), {"request_id": "r"}),
    ("_check_timeout", lambda c: c.send_and_wait_response({"request_id": "r"}, print, None, 2.5), "r"),
]


@pytest.mark.parametrize("replace", REPLACEMENTS)
@pytest.mark.parametrize("name, send, expected", SENDS)
def test_replaced_send_methods_are_called_as_looked_up(replace, name, send, expected, monkeypatch, window):
    calls = []

    def replacement(self, first, *rest):
        calls.append(first)
        return asyncio.sleep(0) if name != "send_message" else None

    client = replace(monkeypatch, Client(window), name, replacement)
    loop = asyncio.new_event_loop()
    client._connected, client.ws, client._loop = True, object(), loop
    try:
        send(client)
        loop.run_until_complete(asyncio.sleep(0.01))
    finally:
        client._loop = None
        for task in asyncio.all_tasks(loop):
            task.cancel()
        loop.run_until_complete(asyncio.sleep(0))
        loop.close()
    assert calls == [expected]


# ---- asyncio.run_coroutine_threadsafe, what it calls and the loop's own method, replaced ----------


def spy_on_run_coroutine_threadsafe(monkeypatch, seen):
    original = asyncio.run_coroutine_threadsafe
    monkeypatch.setattr(
        asyncio, "run_coroutine_threadsafe", lambda coro, loop: seen.append(coro.__qualname__) or original(coro, loop)
    )
    return asyncio.new_event_loop()


def spy_on_ensure_future(monkeypatch, seen):
    """Records the client's coroutines only: run_until_complete calls it for the test's own as well."""
    original = asyncio.tasks.ensure_future

    def ensure_future(coro, **kw):
        if coro.__qualname__.startswith("WebSocketClient."):
            seen.append(coro.__qualname__)
        return original(coro, **kw)

    monkeypatch.setattr(asyncio.tasks, "ensure_future", ensure_future)
    return asyncio.new_event_loop()


def record(seen, callback):
    seen.append(callback.__qualname__)


class RecordingLoop(asyncio.SelectorEventLoop):
    seen = None

    def call_soon_threadsafe(self, callback, *args, context=None):
        record(self.seen, callback)
        return super().call_soon_threadsafe(callback, *args, context=context)


def override_call_soon_threadsafe_in_a_loop_class(monkeypatch, seen):
    monkeypatch.setattr(RecordingLoop, "seen", seen)
    return RecordingLoop()


def shadow_call_soon_threadsafe_on_the_loop(monkeypatch, seen):
    loop = asyncio.new_event_loop()
    original = loop.call_soon_threadsafe
    loop.call_soon_threadsafe = lambda callback, *args: record(seen, callback) or original(callback, *args)
    return loop


HAND_OFF_SEEN = {  # what each replacement sees: the coroutine handed over, or asyncio's own callback
    spy_on_run_coroutine_threadsafe: "WebSocketClient.{}",
    spy_on_ensure_future: "WebSocketClient.{}",
    override_call_soon_threadsafe_in_a_loop_class: "run_coroutine_threadsafe.<locals>.callback",
    shadow_call_soon_threadsafe_on_the_loop: "run_coroutine_threadsafe.<locals>.callback",
}


def run_briefly(loop):
    loop.run_until_complete(asyncio.sleep(0.01))
    for task in asyncio.all_tasks(loop):
        task.cancel()
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()


class Connection:
    def __init__(self):
        self.frames = []

    async def send(self, frame):
        self.frames.append(frame)


@pytest.mark.parametrize("replace", HAND_OFF_SEEN, ids=lambda r: r.__name__)
@pytest.mark.parametrize(
    "coroutines, send",
    [
        (["_async_send"], lambda c: c.send_message({"type": "a"})),
        (["_async_send_text"], lambda c: c.send_text_message("raw")),
        (["_async_send", "_check_timeout"], lambda c: c.send_and_wait_response({"request_id": "r"}, print)),
    ],
)
def test_hand_offs_go_through_whatever_replaced_part_of_asyncio(replace, coroutines, send, monkeypatch, window):
    seen = []
    loop = replace(monkeypatch, seen)
    client = Client(window)
    client._connected, client.ws, client._loop = True, Connection(), loop
    try:
        send(client)
    finally:
        run_briefly(loop)
    assert seen == [HAND_OFF_SEEN[replace].format(c) for c in coroutines]
    assert len(client.ws.frames) == 1


class Flaky:
    """A connection that is there for the send call, and whose truth fails when the task asks again."""

    def __init__(self):
        self.asked = 0

    def __bool__(self):
        self.asked += 1
        if self.asked > 1:
            raise ValueError("gone")
        return True


def exact_hand_off(monkeypatch):
    original = asyncio.run_coroutine_threadsafe
    monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", lambda coro, loop: original(coro, loop))


def own_hand_off(monkeypatch):
    pass


@pytest.mark.parametrize("path", [own_hand_off, exact_hand_off])
def test_a_failed_task_is_not_reported_as_unretrieved(path, monkeypatch, window, caplog):
    """The dropped future of run_coroutine_threadsafe takes the task's exception: asyncio says nothing."""
    path(monkeypatch)
    caplog.set_level(logging.WARNING, logger="asyncio")
    client = Client(window)
    loop = asyncio.new_event_loop()
    client._connected, client.ws, client._loop = True, Flaky(), loop
    client.send_message({"type": "a"})
    run_briefly(loop)
    gc.collect()
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    assert client.ws.asked == 2


@pytest.mark.parametrize("path", [own_hand_off, exact_hand_off])
def test_a_task_the_loop_refuses_closes_its_coroutine_and_is_reported_by_the_loop(path, monkeypatch, window):
    path(monkeypatch)
    client = Client(window)
    loop = asyncio.new_event_loop()
    reported = []
    loop.set_exception_handler(lambda loop, context: reported.append(context["exception"]))
    made = []

    def refuse(loop, coro, **kw):
        if not coro.__qualname__.startswith("WebSocketClient."):
            return asyncio.Task(coro, loop=loop, **kw)
        made.append(coro)
        raise RuntimeError("no tasks today")

    loop.set_task_factory(refuse)
    client._connected, client.ws, client._loop = True, Connection(), loop
    client.send_text_message("raw")
    run_briefly(loop)
    [coroutine] = made
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)
    assert [str(e) for e in reported] == ["no tasks today"]
    assert client.ws.frames == []


# ---- json and the parts of it that json.loads uses, replaced ------------------------------------


def replace_loads(monkeypatch, seen):
    original = json.loads
    monkeypatch.setattr(json, "loads", lambda s, **kw: seen.append(s) or original(s, **kw))


def replace_default_decoder(monkeypatch, seen):
    monkeypatch.setattr(json, "_default_decoder", json.JSONDecoder(object_hook=lambda d: seen.append(d) or d))


def shadow_decode_on_the_decoder(monkeypatch, seen):
    decoder = json._default_decoder
    monkeypatch.setattr(
        decoder, "decode", lambda s: seen.append(s) or json.JSONDecoder.decode(decoder, s), raising=False
    )


def replace_raw_decode_in_the_class(monkeypatch, seen):
    original = json.JSONDecoder.raw_decode
    monkeypatch.setattr(json.JSONDecoder, "raw_decode", lambda self, s, idx=0: seen.append(s) or original(self, s, idx))


def replace_the_scanner(monkeypatch, seen):
    decoder = json._default_decoder
    original = decoder.scan_once
    monkeypatch.setattr(decoder, "scan_once", lambda s, idx: seen.append(s) or original(s, idx))


def replace_the_module_global(monkeypatch, seen):
    proxy = types.SimpleNamespace(loads=lambda s: seen.append(s) or json.loads(s), JSONDecodeError=json.JSONDecodeError)
    monkeypatch.setattr(linkwire, "json", proxy)


@pytest.mark.parametrize(
    "replace",
    [
        replace_loads,
        replace_default_decoder,
        shadow_decode_on_the_decoder,
        replace_raw_decode_in_the_class,
        replace_the_scanner,
        replace_the_module_global,
    ],
)
def test_frames_go_through_whatever_replaced_part_of_json(replace, monkeypatch, window):
    client = Client(window)
    routed = record_handlers(client)
    seen = []
    replace(monkeypatch, seen)
    handle(client, '{"type": "stdout", "content": "a"}')
    assert seen, "the replaced part was skipped"
    assert routed == [("_handle_stdout", {"type": "stdout", "content": "a"})]


SCANNER_REPLACED_BEFORE_IMPORT = """
import asyncio, json, sys
calls = []
decoder = json._default_decoder
original = decoder.scan_once
decoder.scan_once = lambda s, idx: calls.append(s) or original(s, idx)
sys.path.insert(0, sys.argv[1])
from linkwire_peers import Window
from zentrivo_master.ide.gui import linkwire
client = linkwire.WebSocketClient(Window())
for raw in ['{"type": "nope"} trailing', '{"type": "nope"', '{"type": "nope"}']:
    calls.clear()
    asyncio.run(client._handle_message(raw))
    print(len(calls))
"""


def test_a_scanner_replaced_before_the_import_is_called_as_json_loads_calls_it():
    """Only json's own C scanner is ever called directly: one put on the default decoder before the
    module was imported is left to json.loads, which calls it once a frame, valid or not."""
    here = os.path.dirname(__file__)
    out = subprocess.run(
        [sys.executable, "-c", SCANNER_REPLACED_BEFORE_IMPORT, here], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "1", "1"]


# ---- the frame parser against json.loads itself ----------------------------------------------------


def outcome(client, routed, caplog, raw):
    """What handling one frame does: the handler calls and the log records, NaN made comparable."""
    routed.clear()
    caplog.clear()
    handle(client, raw)
    records = [
        (r.levelname, r.getMessage(), type(r.exc_info[1]).__name__ if r.exc_info else None)
        for r in caplog.records
        if r.name == LOGGER
    ]
    return repr(routed), records


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=5), inner, max_size=4),
    max_leaves=12,
)
spaces = st.text(alphabet=" \t\n\r\x0b\x0c\u00a0\u3000", max_size=3)
documents = st.one_of(
    st.builds(
        lambda t, v, a, b: a + json.dumps({"type": t, "value": v}, ensure_ascii=False) + b,
        st.sampled_from(["stdout", "stderr", "nope", ""]),
        json_values,
        spaces,
        spaces,
    ),
    st.builds(lambda v: json.dumps(v), json_values),
    st.builds(lambda d, tail: d + tail, st.just('{"type": "stdout"}'), st.sampled_from(["x", "{}", " 1", "\ufeff"])),
    st.builds(lambda d: "\ufeff" + d, st.just('{"type": "stdout"}')),
    st.sampled_from(
        [
            '{"type": "stdout", "type": "stderr"}',
            '{"type": NaN}',
            '{"v": -Infinity, "type": "stdout"}',
            '{"type": "\\ud800"}',
            '{"type": "stdout", "n": 1' + "0" * 5000 + "}",
            "[" * 100_000 + "]" * 100_000,
            "",
            "   ",
            "nul",
            '{"type": "stdout"} \x00',
        ]
    ),
    st.text(max_size=30),
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(raw=documents)
def test_frame_parser_matches_json_loads(raw, window, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    client = Client(window)
    routed = record_handlers(client)
    short_cut = outcome(client, routed, caplog, raw)
    with monkeypatch.context() as m:
        m.setattr(linkwire, "json", types.SimpleNamespace(loads=json.loads, JSONDecodeError=json.JSONDecodeError))
        full = outcome(client, routed, caplog, raw)
    assert short_cut == full


def test_parsed_documents_are_the_same_objects_json_loads_makes(window):
    client = Client(window)
    routed = record_handlers(client)
    handle(client, ' \n{"type": "stdout", "a": [1.5, 1e400, -0.0, "\\u00e9"], "a": {"b": null}}\r\n')
    [(name, data)] = routed
    assert name == "_handle_stdout" and data == {"type": "stdout", "a": {"b": None}}
    handle(client, '{"type": "stderr", "x": [NaN, Infinity]}')
    x = routed[1][1]["x"]
    assert math.isnan(x[0]) and x[1] == math.inf
