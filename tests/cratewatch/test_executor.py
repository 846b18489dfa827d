"""The blocking unearth queries leave the event loop: each runs on the loop's default executor."""

import asyncio
import threading
import types

import pytest

URL = "http://127.0.0.1:9/simple/"


@pytest.fixture
def executor_calls(monkeypatch, cratewatch):
    """Records run_in_executor calls made through the module's `asyncio` (rebound to a thin proxy)."""
    calls = []

    class Loop:
        def __init__(self, loop):
            self._loop = loop

        def run_in_executor(self, executor, func, *args):
            calls.append((executor, func, args))
            return self._loop.run_in_executor(executor, func, *args)

    proxy = types.ModuleType("asyncio")
    proxy.__dict__.update(vars(asyncio))
    proxy.get_event_loop = lambda: Loop(asyncio.get_running_loop())
    monkeypatch.setattr(cratewatch, "asyncio", proxy)
    return calls


@pytest.mark.parametrize(
    ("query", "args", "blocking", "answer", "result"),
    [
        ("_get_versions_from_index", ("demo", URL), "_get_versions_via_unearth", ["1.0"], ["1.0"]),
        ("_get_extras_from_index", ("demo", "1.0", URL), "_get_extras_via_unearth", {"cli"}, {"cli"}),
        (
            "_get_dependencies_from_index",
            ("demo", "1.0", URL),
            "_get_dependencies_via_unearth",
            [{"name": "idna"}],
            [{"name": "idna"}],
        ),
        ("_package_version_exists_in_index", ("demo", "1.0", URL), "_package_version_exists_via_unearth", True, True),
    ],
)
@pytest.mark.asyncio
async def test_blocking_query_runs_on_the_default_executor_through_the_instance(
    make_client, executor_calls, query, args, blocking, answer, result
):
    client = make_client(None)
    threads = []

    def blocking_query(*received):
        threads.append(threading.current_thread())
        assert received == args
        return answer

    setattr(client, blocking, blocking_query)
    assert await getattr(client, query)(*args) == result
    assert executor_calls == [(None, blocking_query, args)]
    assert threads and threads[0] is not threading.current_thread()


@pytest.mark.asyncio
async def test_package_check_runs_on_the_default_executor(make_client, executor_calls, cratewatch, monkeypatch):
    threads = []

    class Finder:
        def __init__(self, **kwargs):
            threads.append(threading.current_thread())
            assert kwargs == {"index_urls": [URL]}

        def find_all_packages(self, name):
            return iter([name])

    monkeypatch.setattr(cratewatch, "PackageFinder", Finder)
    assert await make_client(None)._package_exists_in_index("demo", URL) is True
    [(executor, _, _)] = executor_calls
    assert executor is None
    assert threads and threads[0] is not threading.current_thread()
