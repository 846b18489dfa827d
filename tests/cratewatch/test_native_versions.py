"""The native version ordering and the native reading of the versions document, against the exact path.

The native key must order every string exactly as packaging's Version does, and the native decoder
must give the same versions, log lines and failures as json.loads; wherever either is unsure the real
library runs. Each fast path is compared here with the library itself, and shown to step aside when
an object it relies on was replaced.
"""

import asyncio
import codecs
import contextlib
import ctypes
import gc
import hashlib
import json
import os
import subprocess
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from packaging.version import InvalidVersion, Version

# --- version strings ------------------------------------------------------------------------------

_number = st.one_of(
    st.integers(0, 30).map(str),
    st.sampled_from(["0", "00", "007", "10", "999999999999999999", "1000000000000000000", "9" * 40]),
)
_sep = st.sampled_from(["", ".", "-", "_"])
_case = st.sampled_from([str.lower, str.upper, str.title])


@st.composite
def pep440_strings(draw) -> str:
    """Every part of the grammar, in odd spellings, sometimes with one thing broken."""
    parts = [draw(st.sampled_from(["", "", "v", "V"]))]
    if draw(st.booleans()):
        parts.append(draw(_number) + "!")
    parts.append(".".join(draw(st.lists(_number, min_size=1, max_size=5))))
    if draw(st.booleans()):
        letter = draw(st.sampled_from(["a", "alpha", "b", "beta", "c", "rc", "pre", "preview"]))
        parts.append(draw(_sep) + draw(_case)(letter) + draw(_sep) + draw(st.one_of(st.just(""), _number)))
    if draw(st.booleans()):
        if draw(st.booleans()):
            parts.append("-" + draw(_number))
        else:
            letter = draw(st.sampled_from(["post", "rev", "r"]))
            parts.append(draw(_sep) + draw(_case)(letter) + draw(_sep) + draw(st.one_of(st.just(""), _number)))
    if draw(st.booleans()):
        parts.append(draw(_sep) + draw(_case)("dev") + draw(_sep) + draw(st.one_of(st.just(""), _number)))
    if draw(st.booleans()):
        segments = draw(
            st.lists(st.one_of(_number, st.text("abcXYZ019", min_size=1, max_size=4)), min_size=1, max_size=4)
        )
        parts.append("+" + "".join(s + draw(_sep.filter(bool)) for s in segments[:-1]) + segments[-1])
    text = "".join(parts)
    space = st.sampled_from(["", "", " ", "\t", "\n", "\x0b\x0c\r", "\x1c\x1f", "\xa0", "\u2003"])
    text = draw(space) + text + draw(space)
    if draw(st.integers(0, 4)) == 0:  # a near-miss: one character changed, dropped or added
        at = draw(st.integers(0, len(text)))
        text = text[:at] + draw(st.sampled_from(["", ".", "-", "+", "!", "x", "é", "١", "K", " "])) + text[at + 1 :]
    return text


def reference_order(strings, refused=Exception):
    """What the Python of the exact path gives: pairs sorted by Version, newest first, stable."""
    pairs = []
    for text in strings:
        try:
            pairs.append((Version(text), text))
        except refused:
            pass
    pairs.sort(key=lambda pair: pair[0], reverse=True)
    return [text for _, text in pairs]


def unearth_finder(versions):
    class Finder:
        def __init__(self, **kwargs):
            pass

        def find_all_packages(self, name):
            return [types.SimpleNamespace(version=v) for v in versions]

    return Finder


@contextlib.contextmanager
def python_calls(function, record=lambda frame: frame.f_locals):
    """Records each Python-level call of `function` while the block runs."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is function.__code__:
            calls.append(record(frame))

    sys.setprofile(profile)
    try:
        yield calls
    finally:
        sys.setprofile(None)


def version_inits():
    """Counts the Version objects made while the block runs (Python-level calls of its __init__)."""
    return python_calls(Version.__init__, lambda frame: frame.f_locals.get("version"))


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(pep440_strings(), max_size=12))
def test_unearth_ordering_matches_packaging(cratewatch, monkeypatch, strings):
    monkeypatch.setattr(cratewatch, "PackageFinder", unearth_finder(strings))
    distinct = list({str(v) for v in strings})  # the set the query makes, in the same order
    try:
        expected = reference_order(distinct, InvalidVersion)
    except Exception:  # another exception ends the query: logged, empty
        expected = []
    client = cratewatch.PackageIndexClient(None)
    assert client._get_versions_via_unearth("demo", "http://127.0.0.1:9/simple/") == expected


@pytest.mark.parametrize(
    ("strings", "expected"),
    [
        (["1.0", "1.0.0", "1"], ["1.0", "1.0.0", "1"]),  # equal versions keep their order
        (
            ["1.0.dev1", "1.0a1", "1.0a1.dev1", "1.0", "1.0.post1.dev1", "1.0.post1", "1.0+local"],
            ["1.0.post1", "1.0.post1.dev1", "1.0+local", "1.0", "1.0a1", "1.0a1.dev1", "1.0.dev1"],
        ),
        (
            ["1.0+abc", "1.0+1", "1.0+abc.1", "1.0+ABD", "1.0+1.0", "1.0+01"],
            ["1.0+1.0", "1.0+1", "1.0+01", "1.0+ABD", "1.0+abc.1", "1.0+abc"],
        ),
        (["1!0.1", "2.0", "0!3.0"], ["1!0.1", "0!3.0", "2.0"]),
        (["1.0-1", "1.0.post1", "1.0r1", "1.0-r1", "1.0rev1"], ["1.0-1", "1.0.post1", "1.0r1", "1.0-r1", "1.0rev1"]),
        (
            ["1.0a-1", "1.0a0.post1", "1.0alpha", "1.0pre", "1.0c1", "1.0RC1"],
            ["1.0c1", "1.0RC1", "1.0pre", "1.0a-1", "1.0a0.post1", "1.0alpha"],
        ),
        (
            [" 1.0\n", "\x1c2.0", "\xa03.0", "1.0 a1", "1..0", "1.", "", "v", "1.0+", "1.0+a..b", "2.0\u0661"],
            ["\xa03.0", "\x1c2.0", " 1.0\n"],
        ),
        (
            ["1." + "0" * 30 + "1", "1.0", "10000000000000000000"],
            ["10000000000000000000", "1." + "0" * 30 + "1", "1.0"],
        ),
        # at the edges of what the sort packs into 128 bits, and past them
        (
            [
                "65535.0",
                "1.65535",
                "4294967295",
                "1.0a4095",
                "1.0.post4095",
                "1.0.dev4095",
                "0.dev0",
                "0",
                "1.2.3.4",
                "1.0rc4095.post4095.dev4095",
                "1.0.post4095.dev4095",
                "1.0a1.dev1",
                "0.0.0.0",
                "1.0.0.1",
                "1.0",
                "1.0.post0",
                "1.0.dev0",
                "1.0a0",
                "1.0.post0.dev0",
            ],
            [
                "4294967295",
                "65535.0",
                "1.65535",
                "1.2.3.4",
                "1.0.0.1",
                "1.0.post4095",
                "1.0.post4095.dev4095",
                "1.0.post0",
                "1.0.post0.dev0",
                "1.0",
                "1.0rc4095.post4095.dev4095",
                "1.0a4095",
                "1.0a1.dev1",
                "1.0a0",
                "1.0.dev4095",
                "1.0.dev0",
                "0",
                "0.0.0.0",
                "0.dev0",
            ],
        ),
        (
            [
                "65536",
                "1.65536",
                "4294967296",
                "1.0a4096",
                "1.0.post4096",
                "1.0.dev4096",
                "1.2.3.4.5",
                "1.2.3.4.0",
                "1!0",
                "1.0+1",
                "65535.0",
                "1.0a4095",
            ],
            [
                "1!0",
                "4294967296",
                "65536",
                "65535.0",
                "1.65536",
                "1.2.3.4.5",
                "1.2.3.4.0",
                "1.0.post4096",
                "1.0+1",
                "1.0a4096",
                "1.0a4095",
                "1.0.dev4096",
            ],
        ),
    ],
    ids=[
        "equal",
        "suffixes",
        "local",
        "epoch",
        "post-spellings",
        "pre-spellings",
        "space-and-misses",
        "big",
        "packed-edges",
        "past-packed-edges",
    ],
)
@pytest.mark.asyncio
async def test_api_ordering_cases(api_client, local_index, strings, expected):
    assert reference_order(strings) == expected  # the table states packaging's own order
    local_index.add_document("demo", {"releases": {v: [] for v in strings}})
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == expected


def test_digit_limit_errors_end_the_unearth_query_as_before(cratewatch, monkeypatch, logs):
    huge = "1." + "7" * 5000
    monkeypatch.setattr(cratewatch, "PackageFinder", unearth_finder(["1.0", huge]))
    assert cratewatch.PackageIndexClient(None)._get_versions_via_unearth("demo", "http://127.0.0.1:9/") == []
    [(level, message)] = logs()
    assert level == "ERROR" and message.startswith("Unearth _get_versions failed: Exceeds the limit")


def test_native_ordering_makes_no_version_objects(cratewatch, monkeypatch):
    monkeypatch.setattr(cratewatch, "PackageFinder", unearth_finder(["1.0", "2.0rc1", "nope"]))
    client = cratewatch.PackageIndexClient(None)
    with version_inits() as made:
        assert client._get_versions_via_unearth("demo", "http://127.0.0.1:9/") == ["2.0rc1", "1.0"]
    assert made == []


def test_unsure_strings_take_the_real_version(cratewatch, monkeypatch):
    monkeypatch.setattr(cratewatch, "PackageFinder", unearth_finder(["1.0", "\u20031.5"]))
    client = cratewatch.PackageIndexClient(None)
    with version_inits() as made:
        assert client._get_versions_via_unearth("demo", "http://127.0.0.1:9/") == ["\u20031.5", "1.0"]
    assert sorted(made) == ["1.0", "\u20031.5"]


class _RecordingVersion(Version):
    seen: list = []

    def __init__(self, text):
        self.seen.append(text)
        super().__init__(text)


@pytest.mark.parametrize("replaced", ["module Version", "packaging.version.Version", "InvalidVersion"])
def test_replaced_version_classes_take_the_exact_path(cratewatch, monkeypatch, replaced):
    _RecordingVersion.seen = []
    monkeypatch.setattr(cratewatch, "PackageFinder", unearth_finder(["1.0", "2.0"]))
    if replaced == "module Version":
        monkeypatch.setattr(cratewatch, "Version", _RecordingVersion)
        client = cratewatch.PackageIndexClient(None)
        assert client._get_versions_via_unearth("demo", "http://127.0.0.1:9/") == ["2.0", "1.0"]
        assert _RecordingVersion.seen == []  # the unearth variant imports packaging's own: still native
        return
    import packaging.version

    if replaced == "packaging.version.Version":
        monkeypatch.setattr(packaging.version, "Version", _RecordingVersion)
        client = cratewatch.PackageIndexClient(None)
        assert client._get_versions_via_unearth("demo", "http://127.0.0.1:9/") == ["2.0", "1.0"]
        assert sorted(_RecordingVersion.seen) == ["1.0", "2.0"]
    else:

        class Other(Exception):
            pass

        monkeypatch.setattr(packaging.version, "InvalidVersion", Other)
        monkeypatch.setattr(cratewatch, "PackageFinder", unearth_finder(["1.0", "bad"]))
        client = cratewatch.PackageIndexClient(None)
        # Version now raises Other, which the query imports and catches: the exact path decides.
        with version_inits() as made:
            assert client._get_versions_via_unearth("demo", "http://127.0.0.1:9/") == ["1.0"]
        assert sorted(made) == ["1.0", "bad"]


# --- the versions document ------------------------------------------------------------------------


class exact_aiohttp:
    """Rebinds the module's `aiohttp` to a copy whose ClientResponse is another class (no fast path)
    for the length of a block."""

    def __init__(self, cratewatch):
        self.cratewatch = cratewatch

    def __enter__(self):
        import aiohttp

        proxy = types.ModuleType("aiohttp")
        proxy.__dict__.update(vars(aiohttp))
        proxy.ClientResponse = type("ClientResponse", (aiohttp.ClientResponse,), {})
        self.saved, self.cratewatch.aiohttp = self.cratewatch.aiohttp, proxy

    def __exit__(self, *exc):
        self.cratewatch.aiohttp = self.saved


def json_loads_calls():
    """Counts the calls of json.loads while the block runs."""
    return python_calls(json.loads, lambda frame: 1)


async def versions_and_logs(client, local_index, logs, body: bytes):
    local_index.add_document("demo", None, raw=body)
    start = len(logs())
    result = await client._get_versions_from_index("demo", local_index.simple_url)
    return result, logs()[start:]


_json_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**70), 2**70),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=6),
)
_json_values = st.recursive(
    _json_scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=4), inner, max_size=3)),
    max_leaves=8,
)
_release_keys = st.one_of(pep440_strings(), st.text(max_size=8))


# Values the native decoder must judge token by token: each number form and near-miss, each escape
# and near-miss, the literals and near-misses, containers empty, odd and broken.
_NUMBER_FRAGMENTS = [
    "0",
    "-0",
    "0.5e-3",
    "1E+2",
    "2e-0",
    "-1.25E9",
    "1" * 18,
    "-" + "9" * 18,
    "1.5" + "0" * 40,
    "1e400",
    "-",
    "01",
    "-01",
    "1.",
    ".5",
    "1e",
    "1e+",
    "+1",
    "--1",
    "0x1",
    "1_0",
    "1" * 19,
    "-" + "9" * 19,
    "NaN",
    "Infinity",
    "-Infinity",
]
_STRING_FRAGMENTS = [
    '""',
    '"\\u00e9"',
    '"\\uD83D\\uDE00"',
    '"\\" \\\\ \\/ \\b \\f \\n \\r \\t"',
    '"a\\\\"',
    '"caf\u00e9 \U0001f600"',
    '"\\u12"',
    '"\\u12G4"',
    '"\\a"',
    '"\\U00e9"',
    '"\\ud83d"',
    '"\\ude00\\ud83d"',
    '"\\ud83d\\u0041"',
    '"\\ud83d\\ude00\\udc00"',
    '"tab\there"',
    '"\\',
]
_LITERAL_FRAGMENTS = ["true", "false", "null", "tru", "nul", "fals", "true1", "nulls", "falsey", "True", "NULL", "nan"]
_CONTAINER_FRAGMENTS = [
    "{}",
    "[]",
    "[ ]",
    "{ }",
    "[[], {}]",
    '{"a": [{"b": {}}]}',
    "[1,]",
    '{"a": 1,}',
    '{"a" 1}',
    "{1: 2}",
    "{null: 1}",
    '{"a", "b"}',
    '{"a" "b" "c"}',
    '{"a": }',
    "[,1]",
    "[1 2]",
    '{"a": 1 "b": 2}',
    '{"a"}',
    "[",
    "{",
    "]",
    "[}",
    '{"a": 1]',
    '[1, "x"}',
    '[1"x"]',
    '[true"x"]',
    '{"a": null"b": 2}',
    '["x"1]',
    '["x"true]',
]
_BLANKS = ["", " ", "\t", "\r\n", "\x0c", "\x0b", "\xa0", "\u2028"]
_SLOT = "@@slot@@"


@st.composite
def documents(draw) -> bytes:
    """Package documents of odd but valid shapes, and texts that are not quite JSON."""
    releases = draw(st.one_of(st.dictionaries(_release_keys, _json_values, max_size=6), _json_values))
    document = draw(st.dictionaries(st.sampled_from(["info", "urls", "x", "releases\u00e9"]), _json_values, max_size=3))
    if draw(st.integers(0, 5)):
        document["releases"] = releases
    mutation = draw(st.integers(0, 10))
    if mutation == 6:  # one odd value, in odd blanks, at the top or somewhere among the releases
        target = releases if isinstance(releases, dict) and releases is document.get("releases") else document
        if draw(st.booleans()) and target is releases:
            target = target.setdefault(draw(_release_keys), {})
            target = target if isinstance(target, dict) else releases
        target[draw(st.sampled_from(["n", "releases"]))] = _SLOT
    text = json.dumps(document, ensure_ascii=draw(st.booleans()), indent=draw(st.sampled_from([None, 1])))
    if mutation == 6:
        fragment = draw(
            st.sampled_from(_NUMBER_FRAGMENTS + _STRING_FRAGMENTS + _LITERAL_FRAGMENTS + _CONTAINER_FRAGMENTS)
        )
        text = text.replace(
            json.dumps(_SLOT), draw(st.sampled_from(_BLANKS)) + fragment + draw(st.sampled_from(_BLANKS))
        )
    if mutation == 1:  # a number json.loads takes and simdjson does not, or neither does
        text = text.replace(
            "{",
            '{"n": '
            + draw(st.sampled_from(["NaN", "-Infinity", "1e999", "1" * 30, "1" * 5000, "01", "1.", "-"]))
            + ", ",
            1,
        )
    elif mutation == 2:  # a duplicate key, at the top or inside "releases"
        text = text.replace("{", '{"releases": {"9.9": 1, "9.9": 2}, ', 1)
    elif mutation == 3:  # escapes: lone surrogates, pairs, plain ones, a bad one
        escape = draw(st.sampled_from(["\\ud800", "\\udc00x", "\\ud83d\\ude00", "\\u0031.0", "\\x", "\\/"]))
        text = text.replace("{", '{"releases": {"' + escape + '": []}, ', 1)
    elif mutation == 4:  # truncation, trailing data, a BOM, raw control characters
        text = draw(
            st.sampled_from([text[:-1], text + "x", "\ufeff" + text, text.replace('"', '"\x01', 1), text + " \n"])
        )
    elif mutation == 5:
        text = draw(
            st.sampled_from(
                [
                    "[1]",
                    '"x"',
                    "3",
                    "null",
                    "{}",
                    '{"releases": null}',
                    '{"releases": 1}',
                    "[" * 600 + "]" * 600,
                    '{"a":' * 2000 + "1" + "}" * 2000,
                ]
            )
        )
    return text.encode("utf-8", "surrogatepass")


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=documents())
@pytest.mark.asyncio
async def test_versions_document_matches_json_loads(api_client, local_index, logs, cratewatch, body):
    fast = await versions_and_logs(api_client, local_index, logs, body)
    with exact_aiohttp(cratewatch):
        exact = await versions_and_logs(api_client, local_index, logs, body)
    assert fast == exact


@pytest.mark.parametrize(
    ("body", "decoded_by_json"),
    [
        (b'{"info": {"name": "demo"}, "releases": {"1.0": [], "2.0": [{"size": 1e3}]}}', False),
        (b'{"info": {"summary": "caf\xc3\xa9 \\u00e9"}, "releases": {"1.0": []}}', False),
        (b'{"releases": {"1.0": [], "2.0": []}, "n": NaN}', True),
        (b'{"releases": {"1.0": [], "1.0": []}}', True),
        (b'{"releases": {"\\ud800": []}}', True),
        (b'{"releases": [], "info": {}}', True),
    ],
    ids=["plain", "non-ascii", "nan", "duplicate-version", "lone-surrogate", "releases-list"],
)
@pytest.mark.asyncio
async def test_json_loads_runs_only_where_the_native_decoder_is_unsure(api_client, local_index, body, decoded_by_json):
    local_index.add_document("demo", None, raw=body)
    with json_loads_calls() as calls:
        await api_client._get_versions_from_index("demo", local_index.simple_url)
    assert bool(calls) == decoded_by_json


# Valid values that the native decoder reads itself; every other fragment above is invalid or one
# it leaves to json.loads (big integers, NaN, lone surrogates).
_NATIVE_FRAGMENTS = {
    "0",
    "-0",
    "0.5e-3",
    "1E+2",
    "2e-0",
    "-1.25E9",
    "1" * 18,
    "-" + "9" * 18,
    "1.5" + "0" * 40,
    "1e400",
    '""',
    '"\\u00e9"',
    '"\\uD83D\\uDE00"',
    '"\\" \\\\ \\/ \\b \\f \\n \\r \\t"',
    '"a\\\\"',
    '"caf\u00e9 \U0001f600"',
    "true",
    "false",
    "null",
    "{}",
    "[]",
    "[ ]",
    "{ }",
    "[[], {}]",
    '{"a": [{"b": {}}]}',
}


def odd_documents():
    """(id, body, read natively) for each fragment at the top and deep among the releases, the
    blanks around a value, nesting at the limit, and whole texts of odd shape."""
    cases = []
    fragments = _NUMBER_FRAGMENTS + _STRING_FRAGMENTS + _LITERAL_FRAGMENTS + _CONTAINER_FRAGMENTS
    for n, fragment in enumerate(fragments):
        native = fragment in _NATIVE_FRAGMENTS
        cases.append((f"top-{n}", '{"info": {"name": "demo"}, "n": %s, "releases": {"1.0": []}}' % fragment, native))
        cases.append((f"releases-{n}", '{"releases": {"1.0": [], "2.0": {"x": [%s]}}}' % fragment, native))
    for n, blank in enumerate(_BLANKS):
        native = blank in ("", " ", "\t", "\r\n")
        cases.append((f"blank-{n}", '{"releases":%s{%s"1.0"%s:%s1%s}%s}' % ((blank,) * 6), native))
    for depth, native in ((1021, True), (1022, True), (1023, False), (1100, False)):  # the document is one more
        cases.append((f"nested-{depth}", '{"n": %s1%s, "releases": {"1.0": []}}' % ("[" * depth, "]" * depth), native))
    for n, (text, native) in enumerate(
        [
            ('{"releases": {"1.0": []}} {}', False),
            ('{"releases": {"1.0": []}}1', False),
            ('{}"x"', False),
            ("{},", False),
            ("{}}", False),
            ("{{}}", False),
            ('{"releases": {"1.0": {}}', False),
            ('{"releases": {}}\x00', False),
            (" \t\r\n{}\n", True),
            ('{"rel\\u0065ases": {"1.0": [], "2.0": []}}', True),
            ('{"\\u0072eleases": {"1.0": []}, "releases": {"2.0": []}}', False),
            ('{"releases\\u0000": {"1.0": []}}', True),
            (
                '{"releases": {"1.\\u0030": [], "\\u00e9": [], "\\ud83d\\ude00": [], '
                '"a\\"b": 1, "\\/": 2, "tab\\t": 3}}',
                True,
            ),
            ('{"releases": {"1.0": [], "1.\\u0030": []}}', False),
            ('{"info": {"releases": 1}, "releases": {"1.0": []}}', True),
            ('{"releases": {"1.0": {"releases": {}}}}', True),
            ('{"releases" : { "1.0" : [ ] , "2.0":{}}}', True),
            ('{"releases": {}}', True),
            ('{"releases": {"1.0": 1}, "info": {"releases": {}}}', True),
            ('[{"releases": {}}]', False),
            ('{"releases": "1.0"}', False),
        ]
    ):
        cases.append((f"whole-{n}", text, native))
    return cases


@pytest.mark.parametrize(
    ("body", "native"), [pytest.param(body, native, id=case) for case, body, native in odd_documents()]
)
@pytest.mark.asyncio
async def test_odd_documents_match_json_loads(api_client, local_index, logs, cratewatch, body, native):
    body = body.encode("utf-8", "surrogatepass")
    with json_loads_calls() as calls:
        fast = await versions_and_logs(api_client, local_index, logs, body)
    with exact_aiohttp(cratewatch):
        exact = await versions_and_logs(api_client, local_index, logs, body)
    assert fast == exact
    assert (calls == []) == native


@pytest.mark.asyncio
async def test_replaced_response_json_takes_the_exact_path(api_client, local_index, monkeypatch):
    import aiohttp

    seen = []
    original = aiohttp.ClientResponse.json

    async def json_spy(self, **kwargs):
        seen.append(kwargs)
        return await original(self, **kwargs)

    monkeypatch.setattr(aiohttp.ClientResponse, "json", json_spy)
    local_index.add_document("demo", {"releases": {"1.0": [], "2.0": []}})
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == ["2.0", "1.0"]
    assert seen == [{}]


@pytest.mark.asyncio
async def test_replaced_module_version_orders_through_it(api_client, local_index, cratewatch, monkeypatch):
    _RecordingVersion.seen = []
    monkeypatch.setattr(cratewatch, "Version", _RecordingVersion)
    local_index.add_document("demo", {"releases": {"1.0": [], "2.0": []}})
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == ["2.0", "1.0"]
    assert _RecordingVersion.seen == ["1.0", "2.0"]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(pep440_strings(), max_size=10, unique=True))
@pytest.mark.asyncio
async def test_api_ordering_matches_packaging(api_client, local_index, strings):
    local_index.add_document("demo", {"releases": {v: [] for v in strings}})
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == reference_order(strings)


# --- memory ---------------------------------------------------------------------------------------


def large_document(releases: int, versions: list[str] | None = None) -> bytes:
    """A document shaped like a long-lived project's on a public index: a few files per release (of
    `releases` made-up versions, or of `versions`)."""

    def files(version: str) -> list:
        entries = []
        for n, tag in enumerate(("tar.gz", "py3-none-any.whl", "cp314-cp314-manylinux_2_17_x86_64.whl")):
            digest = hashlib.sha256(f"{version}/{n}".encode()).hexdigest()
            filename = f"demo-{version}-{tag}"
            entries.append(
                {
                    "digests": {"md5": digest[:32], "sha256": digest},
                    "filename": filename,
                    "packagetype": "sdist" if n == 0 else "bdist_wheel",
                    "requires_python": ">=3.9",
                    "size": 100_000 + n,
                    "upload_time_iso_8601": "2024-05-01T12:34:56.123456Z",
                    "url": f"https://files.example.invalid/{digest[:2]}/{digest[2:]}/{filename}",
                    "yanked": False,
                    "yanked_reason": None,
                }
            )
        return entries

    if versions is None:
        versions = [f"{i // 400}.{i // 20 % 20}.{i % 20}" for i in range(releases)]
    return json.dumps({"info": {"name": "demo"}, "releases": {v: files(v) for v in versions}}).encode()


def resident_mib() -> float:
    """This process's resident memory, once the heap memory it has freed went back to the system."""
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


@pytest.mark.asyncio
async def test_a_large_document_is_read_natively_and_leaves_no_parser_memory(api_client, local_index, cratewatch):
    body = large_document(15_000)
    assert len(body) > 16 << 20
    local_index.add_document("demo", None, raw=body)
    with exact_aiohttp(cratewatch):
        for _ in range(2):  # the exact path warms the server, the session and the allocator
            expected = await api_client._get_versions_from_index("demo", local_index.simple_url)
    before = resident_mib()
    with json_loads_calls() as calls:
        assert await api_client._get_versions_from_index("demo", local_index.simple_url) == expected
    assert calls == []
    # The parser's buffers for this document (about 2.7 bytes resident per byte of it once read)
    # must not outlive the call. ASan keeps freed memory in quarantine: there only the reading counts.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert resident_mib() - before < 8


# --- large documents: the scan on the scan thread ----------------------------------------------------

OVERLAP_PADDING = 300 << 10  # past the size from which the body is scanned beside aiohttp's decoding


def padded(body: bytes, whitespace: bytes = b" ") -> bytes:
    """The body made large with JSON whitespace inside its first object or array, which changes no answer."""
    at = min((i for i in (body.find(b"{"), body.find(b"[")) if i >= 0), default=-1)
    if at < 0:
        return body
    return body[: at + 1] + whitespace * (OVERLAP_PADDING // len(whitespace)) + body[at + 1 :]


def worker_threads() -> dict[str, int]:
    """This process's scan worker threads: thread id -> nanoseconds it has run."""
    found = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as comm:
                if comm.read().strip() != "cratewatch-scan":
                    continue
            with open(f"/proc/self/task/{tid}/schedstat") as schedstat:
                found[tid] = int(schedstat.read().split()[0])
        except FileNotFoundError:
            continue
    return found


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=documents(), whitespace=st.sampled_from([b" ", b"\n", b"\r\n\t "]))
@pytest.mark.asyncio
async def test_large_versions_documents_match_json_loads(api_client, local_index, logs, cratewatch, body, whitespace):
    body = padded(body, whitespace)
    fast = await versions_and_logs(api_client, local_index, logs, body)
    with exact_aiohttp(cratewatch):
        exact = await versions_and_logs(api_client, local_index, logs, body)
    assert fast == exact


@pytest.mark.asyncio
async def test_a_large_document_is_scanned_on_one_worker_thread(api_client, local_index, cratewatch):
    body = large_document(2_000)
    local_index.add_document("demo", None, raw=body)
    with exact_aiohttp(cratewatch):
        expected = await api_client._get_versions_from_index("demo", local_index.simple_url)
    threads = len(os.listdir("/proc/self/task"))
    await api_client._get_versions_from_index("demo", local_index.simple_url)
    [(worker, ran)] = worker_threads().items()
    with json_loads_calls() as calls:
        for _ in range(5):  # one at a time, then several at once: they queue for the one scan thread
            assert await api_client._get_versions_from_index("demo", local_index.simple_url) == expected
        answers = await asyncio.gather(
            *(api_client._get_versions_from_index("demo", local_index.simple_url) for _ in range(4))
        )
    assert answers == [expected] * 4 and calls == []
    assert worker_threads()[worker] - ran > 1_000_000  # the scans ran there: more than a millisecond
    assert len(os.listdir("/proc/self/task")) <= threads + 1


@pytest.mark.parametrize(
    "odd", ["1.5.0.0", "1." + "9" * 30, "1.0+local", "2.65536"], ids=["equal", "huge", "local", "wide"]
)
@pytest.mark.parametrize("where", ["first", "last"])
@pytest.mark.asyncio
async def test_large_documents_are_ordered_as_packaging_orders_them(api_client, local_index, odd, where):
    """A large document's versions come in the order packaging gives the whole list: equal versions far
    apart keep their order, refused strings drop out, and a version the packed order cannot take, in the
    first chunk or in the last, is ordered with the rest all the same."""
    versions = (
        ["1.5", "bogus"]
        + [f"0.{n}" for n in range(200)]
        + ["1.5.0", "v1.5", " 1.5", "2.0rc1"]
        + [f"2.{n}" for n in range(200)]
        + ["1.5.0.dev0"]
    )
    versions = [odd] + versions if where == "first" else versions + [odd]
    body = large_document(0, versions)
    assert len(body) > 2 * (256 << 10)
    local_index.add_document("demo", None, raw=body)
    with json_loads_calls() as calls:
        assert await api_client._get_versions_from_index("demo", local_index.simple_url) == reference_order(versions)
    assert calls == []


@pytest.mark.parametrize(
    ("first", "second", "exact_decoder"),
    [("0.5", "0.5", True), ("0.5", "0.5.0", False), ("bogus", "bogus", True)],
    ids=["same-string", "equal-version", "refused-string"],
)
@pytest.mark.asyncio
async def test_a_large_document_whose_keys_meet_again_far_apart(
    api_client, local_index, logs, cratewatch, first, second, exact_decoder
):
    """A key given twice, in the first chunk and in the last, keeps its first place (the exact decoder's
    business); an equal version under another string is a key of its own, in document order; a string
    that Version refuses, given twice, is no exception."""
    versions = [first, "0.4"] + [f"1.{n}" for n in range(400)] + ["last"]
    body = large_document(0, versions).replace(b'"last"', json.dumps(second).encode())
    assert len(body) > 2 * (256 << 10)
    with json_loads_calls() as calls:
        fast = await versions_and_logs(api_client, local_index, logs, body)
    assert calls == ([1] if exact_decoder else [])
    with exact_aiohttp(cratewatch):
        assert fast == await versions_and_logs(api_client, local_index, logs, body)


def encoded_document(charset: str) -> bytes:
    text = json.dumps({"info": {"summary": "caf\u00e9"}, "releases": {"1.0": [], "2.0": []}}, ensure_ascii=False)
    return padded(text.encode()).decode().encode(charset)


@pytest.mark.parametrize(
    ("body", "content_type", "decoded_by_json"),
    [
        (b"\x0c\x0b" + padded(b'{"releases": {"1.0": [], "2.0": []}}') + b"\r\x0c", None, False),
        (encoded_document("cp500"), "application/json; charset=cp500", False),
        (encoded_document("utf-16-le"), "application/json; charset=utf-16-le", False),
        (encoded_document("latin-1"), "application/json; charset=latin-1", False),
        (padded(b'{"releases": {"1.0": [], "1.0": []}}'), "application/json; charset=latin-1", True),
        (padded(b'{"releases": {"1.0": []}}'), "text/html", False),
        (b"\xff" + padded(b'{"releases": {"1.0": []}}'), None, False),
        (b" \n" * OVERLAP_PADDING, None, False),
    ],
    ids=[
        "stripped-controls",
        "cp500",
        "utf-16-le",
        "latin-1",
        "latin-1-duplicate",
        "wrong-content-type",
        "not-utf-8",
        "only-whitespace",
    ],
)
@pytest.mark.asyncio
async def test_large_bodies_aiohttp_decodes_to_another_text(
    api_client, local_index, logs, cratewatch, body, content_type, decoded_by_json
):
    """The scan's answer serves only the very bytes it scanned: any other text is read again, and aiohttp's
    own failures (content type, decoding) come as they are, after the scan is done with the body."""
    local_index.fault("/pypi/demo/json", body=body, content_type=content_type)
    with exact_aiohttp(cratewatch):
        exact = await versions_and_logs(api_client, local_index, logs, body)
    with json_loads_calls() as calls:
        fast = await versions_and_logs(api_client, local_index, logs, body)
    assert fast == exact
    assert bool(calls) == decoded_by_json


def _nine_to_a(name: str):
    """A codec that decodes ASCII as itself, but for b"9", which it reads as "a": same length, other text."""
    if name != "zm_nine_to_a":
        return None

    def decode(data, errors="strict"):
        return bytes(data).decode("ascii").replace("9", "a"), len(data)

    return codecs.CodecInfo(name="zm-nine-to-a", encode=codecs.utf_8_encode, decode=decode)


def _reroute_encoding(monkeypatch, what: str) -> None:
    """Makes json() decode an "application/json" body with the codec above, through `what`."""
    import aiohttp
    import aiohttp.helpers

    if what == "get_encoding":
        monkeypatch.setattr(aiohttp.ClientResponse, "get_encoding", lambda self: "zm-nine-to-a")
    elif what == "parse_mimetype":
        real = aiohttp.helpers.parse_mimetype
        monkeypatch.setattr(aiohttp.helpers, "parse_mimetype", lambda ctype: real(ctype + "; charset=zm-nine-to-a"))
    else:
        monkeypatch.setitem(aiohttp.ClientResponse.json.__kwdefaults__, "encoding", "zm-nine-to-a")


@pytest.mark.parametrize("what", ["get_encoding", "parse_mimetype", "json-default"])
@pytest.mark.asyncio
async def test_a_rerouted_encoding_is_honoured(api_client, local_index, monkeypatch, what):
    """A plain "application/json" body is known to reach the decoder as its UTF-8 decoding only while
    aiohttp's own get_encoding() decides the encoding, as aiohttp wrote it."""
    codecs.register(_nine_to_a)
    try:
        _reroute_encoding(monkeypatch, what)
        local_index.add_document("demo", None, raw=padded(b'{"releases": {"1.0": [], "9.0": []}}'))
        # "a.0" is no version: the text json() decoded is not the body's bytes.
        assert await api_client._get_versions_from_index("demo", local_index.simple_url) == ["1.0"]
    finally:
        codecs.unregister(_nine_to_a)


def _without_prereleases(mapping):
    return {k: v for k, v in mapping.items() if not Version(k).is_prerelease} if "2.0rc1" in mapping else mapping


def _hooked_default_decoder(monkeypatch, seen):
    monkeypatch.setattr(
        json, "_default_decoder", json.JSONDecoder(object_hook=lambda d: seen.append(d) or _without_prereleases(d))
    )


def _patched_decode(monkeypatch, seen):
    original = json.JSONDecoder.decode

    def decode(self, s, *args):
        document = original(self, s, *args)
        seen.append(s)
        return {**document, "releases": _without_prereleases(document["releases"])}

    monkeypatch.setattr(json.JSONDecoder, "decode", decode)


def _replaced_scanner(monkeypatch, seen):
    original = json._default_decoder.scan_once

    def scan_once(s, idx):
        document, end = original(s, idx)
        seen.append(s)
        return {**document, "releases": _without_prereleases(document["releases"])}, end

    monkeypatch.setattr(json._default_decoder, "scan_once", scan_once)


@pytest.mark.parametrize("replace", [_hooked_default_decoder, _patched_decode, _replaced_scanner])
@pytest.mark.parametrize("large", [False, True], ids=["small", "large"])
@pytest.mark.asyncio
async def test_a_changed_json_decoder_is_the_one_that_decodes(api_client, local_index, replace, large, monkeypatch):
    """json.loads as the host has set it up decodes the document: a default decoder with a hook, a patched
    decode, a replaced scanner. The native decoder stands in only for json's own."""
    body = b'{"releases": {"1.0": [], "2.0rc1": [], "2.0": []}}'
    local_index.add_document("demo", None, raw=padded(body) if large else body)
    seen = []
    replace(monkeypatch, seen)
    assert await api_client._get_versions_from_index("demo", local_index.simple_url) == ["2.0", "1.0"]
    assert seen


@pytest.mark.asyncio
async def test_replaced_response_read_takes_the_exact_path(api_client, local_index, monkeypatch):
    import aiohttp

    reads = []
    original = aiohttp.ClientResponse.read

    async def read_spy(self):
        reads.append(self)
        return await original(self)

    monkeypatch.setattr(aiohttp.ClientResponse, "read", read_spy)
    local_index.add_document("demo", None, raw=padded(b'{"releases": {"1.0": [], "2.0": []}}'))
    with json_loads_calls() as calls:
        assert await api_client._get_versions_from_index("demo", local_index.simple_url) == ["2.0", "1.0"]
    assert len(reads) == 1 and calls == []  # json() read the body through the spy; the decoder is still native


FORKED_QUERY = """
import asyncio, os, sys
from zentrivo_master.business_layer.packages import cratewatch

simple_url, api_pattern, expected = sys.argv[1], sys.argv[2], sys.argv[3].split(",")

class Settings:
    def get(self, key, default):
        return {"package_management.pip_api": [{"index_url": simple_url, "api_pattern": api_pattern}]}.get(
            key, default)

async def query():
    client = cratewatch.PackageIndexClient(Settings())
    try:
        return await client._get_versions_from_index("demo", simple_url)
    finally:
        await client.close()

def scan_threads():
    def name(tid):
        with open(f"/proc/self/task/{tid}/comm") as comm:
            return comm.read().strip()
    return sum(name(tid) == "cratewatch-scan" for tid in os.listdir("/proc/self/task"))

assert asyncio.run(query()) == expected and scan_threads() == 1  # the scan thread runs
pid = os.fork()
if pid == 0:
    ok = scan_threads() == 0 and asyncio.run(query()) == expected and scan_threads() == 1
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_scans_on_a_worker_of_its_own(local_index):
    body = large_document(1_000)
    local_index.add_document("demo", None, raw=body)
    expected = reference_order(json.loads(body)["releases"])
    out = subprocess.run(
        [
            sys.executable,
            "-W",
            "ignore::DeprecationWarning",
            "-c",
            FORKED_QUERY,
            local_index.simple_url,
            local_index.api_pattern,
            ",".join(expected),
        ],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 0 and out.stdout.split() == ["child", "0"], out.stderr
