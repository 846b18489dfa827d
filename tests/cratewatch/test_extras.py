"""Extras queries: the extra marker rule over the JSON API and over real wheels found by unearth."""

import email.message
import inspect
import json

import pytest

from index_settings import api_settings, index_settings

FIVE_REQUIREMENTS = [
    "pytest>=7; extra == 'test'",
    'sphinx; extra == "docs"',
    "PySocks!=1.5.7; extra == 'socks'",
    "idna>=2.5",
    "certifi",
]

# requires_dist -> the extras get_extras returns
MARKER_CASES = [
    (FIVE_REQUIREMENTS, ["docs", "socks", "test"]),
    (["a; extra=='dev'"], []),  # no blank before "==": not examined
    (["a; extra ==  'dev'"], ["dev"]),  # only the substring test is strict about blanks
    (["a; extra == 'a' or extra == 'b'"], ["a"]),  # the first match only
    (["a; extra == 'Dev'", "b; extra == 'dev'"], ["Dev", "dev"]),
    (["a; extra == 'mixed\""], ["mixed"]),  # the quotes need not match
    (["a; extra == dev"], []),  # unquoted
    (["a; python_version < '3.8' and extra == 'old'"], ["old"]),
    (["a; extra == 'x'", "b; extra == 'x'"], ["x"]),
]


# --- the JSON API path ----------------------------------------------------------------------------


@pytest.mark.parametrize(("requires_dist", "expected"), MARKER_CASES)
@pytest.mark.asyncio
async def test_api_extras_follow_the_marker_rule(api_client, local_index, logs, requires_dist, expected):
    local_index.add_release("Demo_Pkg", "1.0", requires_dist=requires_dist)
    assert await api_client.get_extras("Demo_Pkg", "1.0") == expected
    assert local_index.requests == ["/pypi/Demo_Pkg/1.0/json"]
    if expected:
        assert logs() == [
            ("INFO", "Querying primary index for extras: Demo_Pkg"),
            ("DEBUG", f"Found {len(set(expected))} extras via API for Demo_Pkg"),
            ("INFO", f"Found {len(set(expected))} extras in primary index"),
        ]


@pytest.mark.parametrize("document", [{"info": {"requires_dist": None}}, {"info": {}}, {}])
@pytest.mark.asyncio
async def test_api_without_requirements_yields_an_empty_set(api_client, local_index, logs, document):
    local_index.add_document("demo", document, version="1.0")
    assert await api_client._get_extras_from_index("demo", "1.0", local_index.simple_url) == set()
    assert logs() == [("DEBUG", "Found 0 extras via API for demo")]


def _python_error(action) -> str:
    try:
        action()
    except Exception as e:
        return str(e)
    raise AssertionError("no error")


@pytest.mark.parametrize(
    ("fault", "level", "message"),
    [
        ({"status": 404}, "DEBUG", "Package demo not found at {index}"),
        ({"status": 503}, "ERROR", "API returned status 503 for {url}/pypi/demo/1.0/json"),
        (
            {"body": "<html>"},
            "ERROR",
            "Failed to query {index} for demo: " + _python_error(lambda: json.loads("<html>")),
        ),
        (
            {"body": '{"info": null}'},
            "ERROR",
            "Failed to query {index} for demo: 'NoneType' object has no attribute 'get'",
        ),
        (
            {"body": '{"info": {"requires_dist": [7]}}'},
            "ERROR",
            "Failed to query {index} for demo: " + _python_error(lambda: "extra ==" in 7),
        ),
    ],
    ids=["404", "503", "invalid-json", "info-null", "non-string-requirement"],
)
@pytest.mark.asyncio
async def test_api_failures_are_logged_and_yield_nothing(api_client, local_index, logs, fault, level, message):
    local_index.add_release("demo", "1.0", requires_dist=["a; extra == 'x'"])
    local_index.fault("/pypi/demo/1.0/json", **fault)
    assert await api_client._get_extras_from_index("demo", "1.0", local_index.simple_url) == set()
    assert logs() == [(level, message.format(index=local_index.simple_url, url=local_index.url))]


@pytest.mark.asyncio
async def test_api_timeout(api_client, local_index, logs, short_timeout):
    local_index.fault("/pypi/demo/1.0/json", delay=3)
    assert await api_client._get_extras_from_index("demo", "1.0", local_index.simple_url) == set()
    assert logs() == [("ERROR", f"Timeout querying {local_index.simple_url} for demo")]


# --- the unearth path: real files, read as unearth finds them ------------------------------------------


@pytest.mark.parametrize("metadata_file", [False, True], ids=["wheel-metadata", "pep658-metadata-file"])
@pytest.mark.parametrize(("requires_dist", "expected"), MARKER_CASES[:5])
@pytest.mark.asyncio
async def test_unearth_reads_the_extras_of_the_best_file(
    simple_client, local_index, logs, metadata_file, requires_dist, expected
):
    local_index.add_release("Demo_Pkg", "0.9", requires_dist=["other; extra == 'old'"])
    local_index.add_release("Demo_Pkg", "1.0", requires_dist=requires_dist, metadata_file=metadata_file)
    assert await simple_client.get_extras("Demo_Pkg", "1.0") == expected
    fetched = [p for p in local_index.requests if p.startswith("/files/")]
    suffix = ".whl.metadata" if metadata_file else ".whl"
    assert fetched == [f"/files/Demo_Pkg-1.0-py3-none-any{suffix}"]
    assert not any(level in ("ERROR", "WARNING") for level, _ in logs())


@pytest.mark.asyncio
async def test_unearth_source_archive_has_no_metadata(simple_client, local_index, logs):
    local_index.add_release("demo", "1.0", requires_dist=["a; extra == 'x'"], kinds=("sdist",))
    assert await simple_client._get_extras_from_index("demo", "1.0", local_index.simple_url) == set()
    assert logs() == []
    assert not local_index.requested("/files/")


@pytest.mark.asyncio
async def test_unearth_missing_version_yields_an_empty_set_silently(simple_client, local_index, logs):
    local_index.add_release("demo", "1.0", requires_dist=["a; extra == 'x'"])
    assert await simple_client._get_extras_from_index("demo", "2.0", local_index.simple_url) == set()
    assert logs() == []


@pytest.mark.parametrize(
    ("path", "metadata_file"),
    [("/files/*.whl.metadata", True), ("/files/*.whl", False)],
    ids=["metadata-file", "wheel"],
)
@pytest.mark.asyncio
async def test_unearth_error_page_is_never_read_as_metadata(simple_client, local_index, logs, path, metadata_file):
    local_index.add_release("demo", "1.0", requires_dist=["a; extra == 'x'"], metadata_file=metadata_file)
    local_index.fault(path, status=500, body="Requires-Dist: evil; extra == 'evil'\n")
    assert await simple_client._get_extras_from_index("demo", "1.0", local_index.simple_url) == set()
    [(level, message)] = logs()
    assert level == "DEBUG"
    assert message.startswith("Unearth get_extras failed: ")
    assert "500" in message


@pytest.mark.asyncio
async def test_finder_get_metadata_is_used_when_present(simple_client, local_index, cratewatch, monkeypatch):
    local_index.add_release("demo", "1.0")
    RealFinder = cratewatch.PackageFinder
    asked = []

    class FinderWithMetadata(RealFinder):
        def get_metadata(self, link):
            asked.append(link)
            metadata = email.message.Message()
            metadata["Requires-Dist"] = "rich; extra == 'pretty'"
            return metadata

    monkeypatch.setattr(cratewatch, "PackageFinder", FinderWithMetadata)
    assert await simple_client.get_extras("demo", "1.0") == ["pretty"]
    assert [link.filename for link in asked] == ["demo-1.0-py3-none-any.whl"]
    assert not local_index.requested("/files/")


@pytest.mark.parametrize(
    ("finder_result", "finder_metadata"),
    [("no-match", None), ("no-best", None), ("no-link", None), ("match", None), ("match", {})],
)
def test_unearth_nothing_to_read_yields_an_empty_set(cratewatch, logs, monkeypatch, finder_result, finder_metadata):
    class Best:
        link = None if finder_result == "no-link" else "a-link"

    class Match:
        best = None if finder_result == "no-best" else Best()

    class Finder:
        def __init__(self, **kwargs):
            pass

        def find_best_match(self, requirement):
            assert requirement == "demo==1.0"
            return None if finder_result == "no-match" else Match()

        def get_metadata(self, link):
            return finder_metadata

    monkeypatch.setattr(cratewatch, "PackageFinder", Finder)
    client = cratewatch.PackageIndexClient(None)
    assert client._get_extras_via_unearth("demo", "1.0", "http://127.0.0.1:1/simple/") == set()
    assert logs() == []


@pytest.mark.parametrize(
    ("where", "expected_log"),
    [
        ("finder", ("DEBUG", "Unearth get_extras failed: index exploded")),
        ("executor", ("ERROR", "Unearth failed for extras demo==1.0: index exploded")),
    ],
)
@pytest.mark.asyncio
async def test_unearth_failures_are_logged(
    simple_client, local_index, logs, cratewatch, monkeypatch, where, expected_log
):
    def explode(*args, **kwargs):
        raise RuntimeError("index exploded")

    if where == "finder":
        monkeypatch.setattr(cratewatch, "PackageFinder", explode)
    else:
        simple_client._get_extras_via_unearth = explode
    assert await simple_client._get_extras_from_index("demo", "1.0", local_index.simple_url) == set()
    assert logs() == [expected_log]


@pytest.mark.asyncio
async def test_no_pattern_and_no_unearth(simple_client, local_index, logs, cratewatch, monkeypatch):
    monkeypatch.setattr(cratewatch, "UNEARTH_AVAILABLE", False)
    assert await simple_client._get_extras_from_index("demo", "1.0", local_index.simple_url) == set()
    assert logs() == [("DEBUG", f"No API pattern and unearth not available for {local_index.simple_url}")]


# --- the walk over the indexes ----------------------------------------------------------------------


@pytest.mark.asyncio
async def test_secondaries_are_asked_when_the_primary_has_no_extras(make_client, local_index, more_indexes, logs):
    first, second = more_indexes(2)
    local_index.add_release("demo", "1.0", requires_dist=None)
    first.add_release("demo", "1.0", requires_dist=["x"])
    second.add_release("demo", "1.0", requires_dist=["x; extra == 'b'", "y; extra == 'a'"])
    client = make_client(api_settings(local_index, [first, second]))
    assert await client.get_extras("demo", "1.0") == ["a", "b"]
    assert [m for level, m in logs() if level == "INFO"] == [
        "Querying primary index for extras: demo",
        "No extras in primary, trying 2 secondary indexes",
        f"Querying secondary index: {first.simple_url}",
        f"Querying secondary index: {second.simple_url}",
        "Found 2 extras in secondary index",
    ]


@pytest.mark.parametrize(
    ("with_primary", "use_secondary", "expected_info"),
    [
        (True, False, ["Querying primary index for extras: demo", "No extras found for demo in any index"]),
        (
            False,
            True,
            [
                "No extras in primary, trying 1 secondary indexes",
                "Querying secondary index: {secondary}",
                "No extras found for demo in any index",
            ],
        ),
    ],
)
@pytest.mark.asyncio
async def test_nothing_found_is_reported_at_info(
    make_client, local_index, more_indexes, logs, with_primary, use_secondary, expected_info
):
    [secondary] = more_indexes(1)
    client = make_client(api_settings(local_index if with_primary else None, [secondary], use_secondary))
    assert await client.get_extras("demo", "1.0") == []
    assert [m for level, m in logs() if level == "INFO"] == [
        m.format(secondary=secondary.simple_url) for m in expected_info
    ]


@pytest.mark.parametrize("index_url", [None, ""])
@pytest.mark.asyncio
async def test_without_index_url_the_settings_decide(make_client, local_index, logs, index_url):
    local_index.add_release("demo", "1.0", requires_dist=["x; extra == 'a'"])
    client = make_client(api_settings(local_index))
    assert await client.get_extras("demo", "1.0", index_url) == ["a"]
    assert logs()[0] == ("INFO", "Querying primary index for extras: demo")


@pytest.mark.asyncio
async def test_given_index_is_asked_alone_and_silently(make_client, local_index, logs):
    local_index.add_release("demo", "1.0", requires_dist=["x"])
    client = make_client(index_settings(local_index.simple_url, apis={local_index.simple_url: local_index.api_pattern}))
    assert await client.get_extras("demo", "1.0", local_index.simple_url) == []
    assert logs() == [("DEBUG", "Found 0 extras via API for demo")]


# --- the method surface -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda c: c.get_extras("x", 1), "Argument 'version' has incorrect type (expected str, got int)"),
        (lambda c: c.get_extras("x", "1", 2), "Argument 'index_url' has incorrect type (expected str, got int)"),
        (
            lambda c: c._get_extras_from_index(None, "1", "u"),
            "Argument 'package_name' has incorrect type (expected str, got NoneType)",
        ),
        (
            lambda c: c._get_extras_via_unearth("x", "1", None),
            "Argument 'index_url' has incorrect type (expected str, got NoneType)",
        ),
    ],
)
def test_arguments_are_checked_when_called(cratewatch, call, message):
    client = cratewatch.PackageIndexClient(None)
    with pytest.raises(TypeError) as info:
        call(client)
    assert str(info.value) == message


@pytest.mark.asyncio
async def test_set_result_of_the_executor_is_enforced(simple_client, local_index):
    simple_client._get_extras_via_unearth = lambda *args: ["a"]
    with pytest.raises(TypeError, match=r"^Expected set, got list$"):
        await simple_client._get_extras_from_index("demo", "1.0", local_index.simple_url)


@pytest.mark.parametrize(
    ("name", "is_coroutine", "doc"),
    [
        (
            "get_extras",
            True,
            "PackageIndexClient.get_extras(self, str package_name: str, str version: str, "
            "str index_url: Optional[str] = None) -> List[str]\n\n"
            "Get extras for a package/version from first available repo or specific index.\n\n"
            "Args:\n    package_name: The package name to query.\n    version: The specific version to query.\n"
            "    index_url: Optional specific index URL to query.\n\n"
            "Returns:\n    List of extra names sorted alphabetically, or empty list if not found.",
        ),
        (
            "_get_extras_from_index",
            True,
            "PackageIndexClient._get_extras_from_index(self, str package_name: str, str version: str, "
            "str index_url: str) -> Set[str]\n\nGet extras from a specific index.\n\n"
            "Args:\n    package_name: The package name to query.\n    version: The specific version to query.\n"
            "    index_url: The index URL to query.\n\nReturns:\n    Set of extra names, or empty set on error.",
        ),
        (
            "_get_extras_via_unearth",
            False,
            "PackageIndexClient._get_extras_via_unearth(self, str package_name: str, str version: str, "
            "str index_url: str) -> Set[str]\n\nGet extras using unearth library by fetching wheel metadata.",
        ),
    ],
)
def test_methods_document_their_signature(cratewatch, name, is_coroutine, doc):
    method = getattr(cratewatch.PackageIndexClient, name)
    assert method.__doc__ == doc
    assert inspect.iscoroutinefunction(method) == is_coroutine
