"""get_dependencies answered from the document cache: the class's own _parse_requirement is called
directly while nothing stands in its way, and every replacement of it is still called as before."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_native_matchers import exact_re, requirement_strings

URL = "http://127.0.0.1:9/simple/"


def cached_client(cratewatch, requirements, cls=None):
    client = (cls or cratewatch.PackageIndexClient)(None)
    client._metadata_cache[("demo", "1.0")] = {"info": {"requires_dist": requirements}}
    return client


def answer(coroutine):
    """The result of a query answered from the cache (it never suspends)."""
    try:
        coroutine.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("the query suspended")


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(requirements=st.lists(st.one_of(requirement_strings(), st.just("pkg>=1")), max_size=8))
def test_cached_dependencies_match_the_exact_path(cratewatch, logs, requirements):
    start = len(logs())
    fast = answer(cached_client(cratewatch, requirements).get_dependencies("Demo", "1.0", URL)), logs()[start:]
    with exact_re(cratewatch):
        exact_client = cached_client(cratewatch, requirements)
        exact_client._parse_requirement = exact_client._parse_requirement  # an instance attribute: looked up
        start = len(logs())
        exact = answer(exact_client.get_dependencies("Demo", "1.0", URL)), logs()[start:]
    assert fast == exact


def test_the_short_cut_is_taken_while_nothing_is_replaced(cratewatch, short_cuts_taken):
    assert answer(cached_client(cratewatch, ["pkg>=1", "other"]).get_dependencies("Demo", "1.0", URL))
    assert short_cuts_taken == ["_parse_requirement", "_parse_requirement"]


def _spying(calls):
    def spy(self_or_req, req=None):
        calls.append(req if req is not None else self_or_req)
        return {"name": "spied"}

    return spy


@pytest.mark.parametrize(
    "replacement", ["instance attribute", "subclass method", "class attribute", "subclass __getattribute__"]
)
def test_replaced_parse_requirement_is_called(cratewatch, monkeypatch, replacement):
    calls = []
    requirements = ["a>=1", "b[x]"]
    if replacement == "instance attribute":
        client = cached_client(cratewatch, requirements)
        client._parse_requirement = _spying(calls)
    elif replacement == "subclass method":
        client = cached_client(
            cratewatch,
            requirements,
            type("Sub", (cratewatch.PackageIndexClient,), {"_parse_requirement": _spying(calls)}),
        )
    elif replacement == "class attribute":
        monkeypatch.setattr(cratewatch.PackageIndexClient, "_parse_requirement", _spying(calls))
        client = cached_client(cratewatch, requirements)
    else:

        def getattribute(self, name):
            if name == "_parse_requirement":
                return _spying(calls).__get__(self)
            return object.__getattribute__(self, name)

        client = cached_client(
            cratewatch, requirements, type("Sub", (cratewatch.PackageIndexClient,), {"__getattribute__": getattribute})
        )
    assert answer(client.get_dependencies("demo", "1.0", URL)) == [{"name": "spied"}] * 2
    assert calls == requirements


def test_a_subclass_that_keeps_the_method_is_answered_natively(cratewatch, logs):
    sub = type("Sub", (cratewatch.PackageIndexClient,), {})
    client = cached_client(cratewatch, ["a[x] >=1; extra == 'y'", "[bad"], sub)
    assert answer(client.get_dependencies("demo", "1.0", URL)) == [
        {"name": "a", "version_spec": ">=1", "extras": ["x"], "markers": "extra == 'y'"}
    ]
    assert logs() == [("WARNING", "Could not parse requirement: [bad"), ("DEBUG", "Found 1 dependencies for demo==1.0")]


def test_a_requirement_that_is_not_a_str_still_raises_the_argument_error(cratewatch):
    client = cached_client(cratewatch, ["a", 3])
    with pytest.raises(TypeError, match=r"^Argument 'req' has incorrect type \(expected str, got int\)$"):
        answer(client.get_dependencies("demo", "1.0", URL))
