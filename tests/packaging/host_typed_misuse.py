"""Wrong calls a host could make: mypy must report each marked line with the error code after `# E:`."""

from typing import Any

from zentrivo_master.business_layer.packages import cratewatch
from zentrivo_master.business_layer.packages.cratewatch import PackageIndexClient
from zentrivo_master.ide.gui import linkwire
from zentrivo_master.ide.gui.linkwire import WebSocketClient


def on_response(data: dict[str, Any]) -> None:
    pass


def on_anything() -> None:
    pass


def misuse_ide(window: object) -> None:
    client = WebSocketClient(window, port="8000")  # E: arg-type
    client.start(True)  # E: call-arg
    client.send_message('{"type": "ping"}')  # E: arg-type
    client.send_text_message({"type": "ping"})  # E: arg-type
    client.send_and_wait_response({"type": "get_settings"}, on_response, timeout="soon")  # E: arg-type
    client.send_and_wait_response({"type": "get_settings"}, on_anything)  # E: arg-type
    client.connected = False  # E: misc
    client.is_connected().upper()  # E: attr-defined
    client.send_message_now({"type": "ping"})  # E: attr-defined
    print(linkwire.__version__)  # E: attr-defined


async def misuse_indexes() -> None:
    client = PackageIndexClient()  # E: call-arg
    client.get_versions("demo").sort()  # E: attr-defined
    await client.get_versions(None)  # E: arg-type
    await client.get_extras("demo")  # E: call-arg
    client.check_specifier_in_dist("demo", ">=1").upper()  # E: union-attr
    client.close()  # E: unused-coroutine
    versions: set[str] = await client.get_versions("demo")  # E: assignment
    print(versions)
    cratewatch.Version("1.0")  # E: misc
