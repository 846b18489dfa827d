"""Sending from any thread, and requests matched to their responses or timed out."""

import asyncio
import gc
import json
import re
import threading
import types

import pytest

from zentrivo_master.ide.gui import linkwire

NOT_CONNECTED = ("WARNING", "[WebSocketClient] Cannot send message: not connected")


def test_frames_are_json_or_raw_text_in_call_order(connected, business_layer):
    message = {"type": "save_module", "name": "Modül", "lines": [1, 2], "flag": None}
    connected.send_message(message)
    connected.send_text_message('{"raw": true}')
    connected.sendTextMessage("plain text")

    frames = [business_layer.next_frame() for _ in range(3)]
    assert frames == [json.dumps(message), '{"raw": true}', "plain text"]
    assert "\\u00fc" in frames[0]


def test_sends_from_many_threads_all_arrive(connected, business_layer):
    def send_some(t):
        for i in range(50):
            connected.send_message({"type": "x", "thread": t, "i": i})

    threads = [threading.Thread(target=send_some, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    frames = [json.loads(business_layer.next_frame()) for _ in range(200)]
    for t in range(4):
        assert [f["i"] for f in frames if f["thread"] == t] == list(range(50))


def test_unserialisable_message_logs_send_error_and_later_sends_work(connected, business_layer, log, qtbot):
    connected.send_message({"type": "bad", "value": object()})
    connected.send_message({"type": "good"})

    assert business_layer.next_frame() == '{"type": "good"}'
    assert ("ERROR", "[WebSocketClient] Send error: Object of type object is not JSON serializable") in log()


SENDS = {
    "send_message": lambda c: c.send_message({"type": "x"}),
    "send_text_message": lambda c: c.send_text_message("x"),
    "sendTextMessage": lambda c: c.sendTextMessage("x"),
    "send_and_wait_response": lambda c: c.send_and_wait_response({"type": "x"}, print),
}


@pytest.mark.parametrize("send", SENDS.values(), ids=SENDS.keys())
def test_send_before_start_is_refused_with_warning(window, log, send):
    client = linkwire.WebSocketClient(window)
    send(client)
    assert log() == [NOT_CONNECTED]


@pytest.mark.parametrize("send", SENDS.values(), ids=SENDS.keys())
def test_send_after_stop_is_refused_like_disconnected(connected, business_layer, log, send):
    """After stop() the flag and the connection keep their last values but the loop is closed:
    the message is dropped with the not-connected warning and nothing is left un-awaited."""
    connected.stop()
    before = len(log())

    send(connected)
    gc.collect()  # an un-awaited coroutine would warn here (RuntimeWarnings are errors)

    assert log()[before:] == [NOT_CONNECTED]
    assert business_layer.received.empty()


def test_request_response_round_trip(connected, business_layer, qtbot, log):
    def answer(text):
        request = json.loads(text)
        return [json.dumps({"type": "get_x_response", "request_id": request["request_id"], "x": 42})]

    business_layer.respond = answer
    responses = []
    message = {"type": "get_x"}

    request_id = connected.send_and_wait_response(
        message, lambda r: responses.append((r, threading.get_ident())), response_type="get_x_response"
    )

    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", request_id)
    assert message == {"type": "get_x", "request_id": request_id}
    assert business_layer.next_frame() == json.dumps(message)
    qtbot.waitUntil(lambda: bool(responses), timeout=5000)
    assert responses == [({"type": "get_x_response", "request_id": request_id, "x": 42}, threading.get_ident())]
    assert connected._pending_requests == {}
    assert not [m for _, m in log() if "No handler" in m]  # consumed, not dispatched by type


def test_response_of_another_type_is_dispatched_and_request_keeps_waiting(connected, window, business_layer, qtbot):
    responses = []
    connected.send_and_wait_response(
        {"type": "run", "request_id": "r1"}, responses.append, response_type="execution_result"
    )
    business_layer.next_frame()

    business_layer.send({"type": "stdout", "request_id": "r1", "content": "progress"})
    qtbot.waitUntil(lambda: "progress" in window.console_texts(), timeout=5000)
    assert responses == [] and list(connected._pending_requests) == ["r1"]

    business_layer.send({"type": "execution_result", "request_id": "r1", "success": True})
    qtbot.waitUntil(lambda: bool(responses), timeout=5000)
    assert responses == [{"type": "execution_result", "request_id": "r1", "success": True}]
    assert connected._pending_requests == {}


def test_request_without_response_type_takes_any_type(connected, window, business_layer, qtbot):
    responses = []
    connected.send_and_wait_response({"type": "q", "request_id": "r2"}, responses.append)
    business_layer.send({"type": "stdout", "request_id": "r2", "content": "answer"})
    qtbot.waitUntil(lambda: bool(responses), timeout=5000)
    assert responses == [{"type": "stdout", "request_id": "r2", "content": "answer"}]
    qtbot.wait(50)
    assert "answer" not in window.console_texts()


def test_timeout_notice_then_late_response_is_dispatched(connected, business_layer, qtbot, log):
    responses = []
    request_id = connected.send_and_wait_response({"type": "slow"}, responses.append, timeout=0.2)
    qtbot.waitUntil(lambda: bool(responses), timeout=5000)

    assert responses == [{"error": "timeout", "request_id": request_id, "message": "Request timed out after 0.2s"}]
    assert connected._pending_requests == {}
    business_layer.send({"type": "slow_response", "request_id": request_id})
    qtbot.waitUntil(
        lambda: ("WARNING", "[WebSocketClient] No handler for message type: slow_response") in log(), timeout=5000
    )
    qtbot.wait(50)
    assert len(responses) == 1


def test_timeout_notice_when_disconnected(make_client, window, qtbot, log):
    """Not connected: the message is dropped with the warning, the callback still gets its notice."""
    client = make_client(window, 1)
    client._loop = loop = asyncio.new_event_loop()
    worker = threading.Thread(target=loop.run_forever, daemon=True)
    worker.start()
    try:
        responses = []
        request_id = client.send_and_wait_response({"type": "q"}, responses.append, timeout=1)
        qtbot.waitUntil(lambda: bool(responses), timeout=5000)
        assert responses == [{"error": "timeout", "request_id": request_id, "message": "Request timed out after 1.0s"}]
        assert log() == [NOT_CONNECTED]
    finally:
        loop.call_soon_threadsafe(loop.stop)
        worker.join(timeout=5)
        loop.close()


@pytest.mark.parametrize("send", SENDS.values(), ids=SENDS.keys())
def test_asyncio_is_looked_up_before_the_coroutine_is_made(window, monkeypatch, send):
    """`asyncio.run_coroutine_threadsafe(self._async_send(message), self._loop)` reads the function
    first: when it is missing the call fails before any coroutine exists to be left un-awaited."""
    client = linkwire.WebSocketClient(window)
    client._connected, client.ws, client._loop = True, object(), object()
    made = []
    client._async_send = client._async_send_text = lambda message: made.append(message)
    monkeypatch.setattr(linkwire, "asyncio", types.SimpleNamespace())

    with pytest.raises(AttributeError, match="run_coroutine_threadsafe"):
        send(client)
    assert made == []


@pytest.mark.parametrize("given, kept", [(None, False), ("", False), ("abc", True), (0, False)])
def test_request_id_is_kept_or_made(window, given, kept):
    client = linkwire.WebSocketClient(window)
    message = {"type": "q"} if given is None else {"type": "q", "request_id": given}
    request_id = client.send_and_wait_response(message, print)
    assert (request_id == given) is kept and len(request_id) == (3 if kept else 36)
    assert message["request_id"] == request_id
    assert client._pending_requests == {request_id: {"callback": print, "response_type": None}}


def test_request_id_that_is_not_a_str_is_refused_before_anything_happens(window, log):
    client = linkwire.WebSocketClient(window)
    with pytest.raises(TypeError, match=r"^Argument 'request_id' has incorrect type \(expected str, got int\)$"):
        client.send_and_wait_response({"type": "q", "request_id": 7}, print)
    assert client._pending_requests == {} and log() == []


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.send_message([]), "Argument 'message' has incorrect type (expected dict, got list)"),
        (lambda c: c.send_text_message(b"x"), "Argument 'message' has incorrect type (expected str, got bytes)"),
        (lambda c: c.sendTextMessage({}), "Argument 'message' has incorrect type (expected str, got dict)"),
        (
            lambda c: c.send_and_wait_response("x", print),
            "Argument 'message' has incorrect type (expected dict, got str)",
        ),
        (
            lambda c: c.send_and_wait_response({}, print, 5),
            "Argument 'response_type' has incorrect type (expected str, got int)",
        ),
        (
            lambda c: c.send_and_wait_response({}, print, None, "1"),
            "Argument 'timeout' has incorrect type (expected float, got str)",
        ),
        (lambda c: c._async_send("x"), "Argument 'message' has incorrect type (expected dict, got str)"),
        (lambda c: c._async_send_text(1), "Argument 'message' has incorrect type (expected str, got int)"),
        (lambda c: c._check_timeout(1, 1.0), "Argument 'request_id' has incorrect type (expected str, got int)"),
        (lambda c: c._handle_message(b"{}"), "Argument 'raw_message' has incorrect type (expected str, got bytes)"),
        (lambda c: c._try_handle_response([]), "Argument 'message' has incorrect type (expected dict, got list)"),
        (
            lambda c: c._invoke_callback_in_qt_thread.__wrapped__(c, print, "x"),
            "Argument 'data' has incorrect type (expected dict, got str)",
        ),
        (lambda c: c._on_reconnecting("1", 1.0), "Argument 'attempt' has incorrect type (expected int, got str)"),
        (lambda c: c._on_reconnecting(1, None), "Argument 'delay' has incorrect type (expected float, got NoneType)"),
        (
            lambda c: c.send_message(),
            "WebSocketClient.send_message() missing 1 required positional argument: 'message'",
        ),
    ],
)
def test_argument_types_are_checked_at_the_call(window, log, call, error):
    client = linkwire.WebSocketClient(window)
    with pytest.raises(TypeError) as raised:
        call(client)
    assert str(raised.value) == error
    assert client._pending_requests == {} and log() == []


def test_timeout_given_as_int_is_written_as_a_float(window):
    client = linkwire.WebSocketClient(window)
    client._pending_requests["r"] = {"callback": print, "response_type": None}
    notices = []
    client._invoke_callback_in_qt_thread = lambda callback, notice: notices.append((callback, notice))

    asyncio.run(client._check_timeout("r", 0))

    assert notices == [(print, {"error": "timeout", "request_id": "r", "message": "Request timed out after 0.0s"})]
    assert client._pending_requests == {}
