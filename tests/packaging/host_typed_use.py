"""A host's use of both modules, written as the IDE and the Business Layer call them: mypy accepts it in strict mode."""

import asyncio
from typing import Any

from zentrivo_master.business_layer.packages import cratewatch
from zentrivo_master.business_layer.packages.cratewatch import PackageIndexClient
from zentrivo_master.ide.gui.linkwire import WebSocketClient


class Settings:
    def get(self, key: str, default: Any) -> Any:
        return default


def show_settings(data: dict[str, Any]) -> None:
    print(data.get("settings"))


def run_ide(window: object) -> str:
    client = WebSocketClient(window, host="127.0.0.1", port=8765)
    client.start()
    if client.connected and client.is_connected():
        client.send_message({"type": "get_workbooks"})
        client.send_text_message('{"type": "ping"}')
        client.sendTextMessage('{"type": "ping"}')
    request_id: str = client.send_and_wait_response(
        {"type": "get_all_settings"}, show_settings, response_type="all_settings_response", timeout=5
    )
    client.MESSAGE_HANDLERS["stdout"]({"type": "stdout", "content": "ready\n"})
    client.stop()
    return request_id


async def ask_indexes() -> list[str]:
    client = PackageIndexClient(Settings())
    try:
        versions: list[str] = await client.get_versions("demo")
        extras: list[str] = await client.get_extras("demo", versions[0], index_url="http://127.0.0.1:8080/simple/")
        names = [dependency["name"] for dependency in await client.get_dependencies("demo", "1.0")]
        where: str | None = await client.find_repo_for_package_version("demo", "1.0")
        installed = client.check_specifier_in_dist("packaging", ">=20", extras=["test"])
        if installed is not None and cratewatch.PACKAGING_AVAILABLE:
            names.append(installed.lower())
        client.clear_distributions_cache()
        return versions + extras + names + ([where] if where else [])
    finally:
        await client.close()


if __name__ == "__main__":
    print(asyncio.run(ask_indexes()))
