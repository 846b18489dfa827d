"""The native requirement parser and name and URL normalisers, against the exact path through `re` and str.

Each fast path runs only while the module's `re` (and its `match` or `sub`) is the real one, and only
on ASCII text; everything is compared here with the same call made through the exact path, which a
stand-in `re` module forces.
"""

import re
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

_interesting = list("aZz09._-[]; ,<>=!~'\"()@*\n\r\t\x0b\x0c\x1c\x1f\x85\xa0é\u2003K\u212a")
_names = st.text(alphabet=st.sampled_from(list("aAzZ09._-_..--") + [" ", "é", "\u212a", "İ", "\x1c"]), max_size=12)


@st.composite
def requirement_strings(draw) -> str:
    """Requirement lines of every shape: name, extras, specifier, markers, in odd spellings and broken."""
    if draw(st.integers(0, 3)) == 0:
        return draw(st.text(alphabet=st.sampled_from(_interesting), max_size=20))
    space = st.sampled_from(["", " ", "  ", "\t", "\n", "\x1c", "\xa0"])
    text = draw(space) + draw(_names)
    if draw(st.booleans()):
        extras = draw(
            st.lists(st.sampled_from(["", " ", "a", "security", " socks ", "[x", "x]", "é", "\n"]), max_size=3)
        )
        text += draw(st.sampled_from(["[", "[[", ""])) + ",".join(extras) + draw(st.sampled_from(["]", "]]", "", "]x"]))
    text += draw(space) + draw(st.sampled_from(["", ">=1.0", "==2.*,<3", "(>=2.0)", "~=1.4\nmore", "@ https://x/y"]))
    if draw(st.booleans()):
        text += (
            draw(space)
            + ";"
            + draw(space)
            + draw(st.sampled_from(["", "extra == 'socks'", "python_version < '3.11' ; os_name == 'nt'", "é"]))
            + draw(space)
        )
    return text


class exact_re:
    """Rebinds the module's `re` to a stand-in module with the same functions for the length of a block."""

    def __init__(self, cratewatch):
        self.cratewatch = cratewatch

    def __enter__(self):
        stand_in = types.ModuleType("re")
        stand_in.__dict__.update(vars(re))
        self.saved, self.cratewatch.re = self.cratewatch.re, stand_in

    def __exit__(self, *exc):
        self.cratewatch.re = self.saved


def outcome(call):
    try:
        return ("returned", call())
    except Exception as e:  # noqa: BLE001 - the exception itself is compared
        return ("raised", type(e), str(e))


def both_paths(cratewatch, logs, call):
    """(fast outcome and logs, exact outcome and logs) of the same call."""
    start = len(logs())
    fast = outcome(call), logs()[start:]
    with exact_re(cratewatch):
        start = len(logs())
        exact = outcome(call), logs()[start:]
    return fast, exact


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(req=requirement_strings())
def test_parse_requirement_matches_the_exact_path(cratewatch, logs, req):
    client = cratewatch.PackageIndexClient(None)
    fast, exact = both_paths(cratewatch, logs, lambda: client._parse_requirement(req))
    assert fast == exact


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=_names)
def test_normalize_name_matches_the_exact_path(cratewatch, logs, name):
    client = cratewatch.PackageIndexClient(None)
    fast, exact = both_paths(cratewatch, logs, lambda: client._normalize_name(name))
    assert fast == exact
    assert fast[0][1] == re.sub(r"[-_.]+", "-", name.lower())


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(url=st.text(alphabet=st.sampled_from(list("ab:/\\.é\u2003\U0001f600 ")), max_size=12))
def test_normalize_url_matches_rstrip(cratewatch, url):
    assert cratewatch.PackageIndexClient(None)._normalize_url(url) == url.rstrip("/\\")


@pytest.mark.parametrize(
    ("req", "expected"),
    [
        (
            "requests>=2.0; extra == 'socks'",
            {"name": "requests", "version_spec": ">=2.0", "extras": [], "markers": "extra == 'socks'"},
        ),
        (
            "Foo_Bar[security, socks] >=1.0,<2",
            {"name": "Foo_Bar", "version_spec": ">=1.0,<2", "extras": ["security", "socks"], "markers": ""},
        ),
        ("pkg[]", {"name": "pkg", "version_spec": "[]", "extras": [], "markers": ""}),
        ("pkg[a,,b]", {"name": "pkg", "version_spec": "", "extras": ["a", "", "b"], "markers": ""}),
        ("pkg[[x]]>=1", {"name": "pkg", "version_spec": "]>=1", "extras": ["x"], "markers": ""}),
        ("pkg[a\nb]>=1\n<2", {"name": "pkg", "version_spec": ">=1", "extras": ["a\nb"], "markers": ""}),
        ("\x1cpkg >=1\x1f; a ; b", {"name": "pkg", "version_spec": ">=1", "extras": [], "markers": "a ; b"}),
        ("pkg[x", {"name": "pkg", "version_spec": "[x", "extras": [], "markers": ""}),
        ("", None),
        ("; x", None),
        ("[x]", None),
        ("'pkg'", None),
    ],
)
def test_parse_requirement_cases(cratewatch, logs, req, expected):
    client = cratewatch.PackageIndexClient(None)
    for _ in range(2):  # a line seen before is answered from the parsed lines, with its warning again
        assert client._parse_requirement(req) == expected
    warnings = [] if expected else [("WARNING", f"Could not parse requirement: {req}")]
    assert logs() == warnings * 2


def test_a_repeated_line_gets_a_dict_and_list_of_its_own(cratewatch):
    client = cratewatch.PackageIndexClient(None)
    line = "Foo_Bar[security, socks] >=1.0,<2; python_version >= '3.8'"
    first = client._parse_requirement(line)
    expected = {
        "name": "Foo_Bar",
        "version_spec": ">=1.0,<2",
        "extras": ["security", "socks"],
        "markers": "python_version >= '3.8'",
    }
    first["extras"].append("changed")
    first["name"] = "changed"
    assert client._parse_requirement(line) == expected
    for n in range(5000):  # past the bound of the parsed lines, which then starts over
        assert client._parse_requirement(f"pkg{n}>={n}")["version_spec"] == f">={n}"
    assert client._parse_requirement(line) == expected


@pytest.mark.parametrize("replaced", ["module re", "re.match", "re.sub"])
def test_replaced_re_takes_the_exact_path(cratewatch, monkeypatch, replaced):
    calls = []

    def spy(real):
        def function(*args, **kwargs):
            calls.append(real.__name__)
            return real(*args, **kwargs)

        return function

    if replaced == "module re":
        stand_in = types.ModuleType("re")
        stand_in.__dict__.update(vars(re))
        stand_in.match, stand_in.sub = spy(re.match), spy(re.sub)
        monkeypatch.setattr(cratewatch, "re", stand_in)
    else:
        monkeypatch.setattr(re, replaced[3:], spy(getattr(re, replaced[3:])))
    client = cratewatch.PackageIndexClient(None)
    assert client._parse_requirement("a[b]>=1")["extras"] == ["b"]
    assert client._normalize_name("A_B") == "a-b"
    expected = {"module re": ["match", "sub"], "re.match": ["match"], "re.sub": ["sub"]}[replaced]
    assert calls == expected


def re_calls(action):
    """The names of the `re` functions (match, sub) that action() calls."""
    calls = []
    codes = {re.match.__code__: "match", re.sub.__code__: "sub"}

    def profile(frame, event, arg):
        if event == "call" and frame.f_code in codes:
            calls.append(codes[frame.f_code])

    sys.setprofile(profile)
    try:
        action()
    finally:
        sys.setprofile(None)
    return calls


@pytest.mark.parametrize(
    ("call", "through_re"),
    [
        (lambda c: c._parse_requirement("pkg[x]>=1; extra == 'y'"), []),
        (lambda c: c._parse_requirement("pkg\xe9>=1"), ["match"]),
        (lambda c: c._parse_requirement("[x]"), []),
        (lambda c: c._normalize_name("Foo__Bar.baz"), []),
        (lambda c: c._normalize_name("\u0130_x"), ["sub"]),
    ],
    ids=["ascii-requirement", "non-ascii-requirement", "unmatched", "ascii-name", "non-ascii-name"],
)
def test_only_non_ascii_text_goes_through_re(cratewatch, logs, call, through_re):
    client = cratewatch.PackageIndexClient(None)
    assert re_calls(lambda: call(client)) == through_re
