"""Dependency queries: the requirement parser, the document cache, unparsable documents and unearth."""

import inspect

import pytest

from index_settings import api_settings, index_settings


def dep(name, version_spec="", extras=(), markers=""):
    return {"name": name, "version_spec": version_spec, "extras": list(extras), "markers": markers}


# requirement string -> dependency dict, or None when the parser rejects it
PARSER_CASES = [
    ("requests>=2.0; extra == 'socks'", dep("requests", ">=2.0", markers="extra == 'socks'")),
    ("Foo_Bar[security, socks] >=1.0,<2", dep("Foo_Bar", ">=1.0,<2", ["security", "socks"])),
    ("requests (>=2.0)", dep("requests", "(>=2.0)")),
    ("pkg[]", dep("pkg", "[]")),  # the bracket group needs at least one character
    ("pkg[a,,b]", dep("pkg", extras=["a", "", "b"])),
    ("pkg[ a ]", dep("pkg", extras=["a"])),
    ("pkg[[a]]", dep("pkg", "]", ["a"])),
    ("zope.interface", dep("zope.interface")),
    ("  spaced  ;  python_version < '3.8'  ", dep("spaced", markers="python_version < '3.8'")),
    ("a; b; c", dep("a", markers="b; c")),  # split at the first ";" only
    ("pkg;", dep("pkg")),
    ("pkg @ https://example.invalid/pkg.whl", dep("pkg", "@ https://example.invalid/pkg.whl")),
    ("pkg==1.0\n; extra == 'x'", dep("pkg", "==1.0", markers="extra == 'x'")),
    ("Ünïcode>=1", None),
    ("", None),
    ("   ", None),
    ("; python_version < '3'", None),
    ("[extra]pkg", None),
    ("'quoted'", None),
]


@pytest.mark.parametrize(("req", "expected"), PARSER_CASES)
def test_parse_requirement(cratewatch, logs, req, expected):
    client = cratewatch.PackageIndexClient(None)
    assert client._parse_requirement(req) == expected
    if expected is None:
        assert logs() == [("WARNING", f"Could not parse requirement: {req}")]
    else:
        assert list(expected) == ["name", "version_spec", "extras", "markers"]
        assert logs() == []


def test_parse_requirement_takes_only_str(cratewatch):
    client = cratewatch.PackageIndexClient(None)
    with pytest.raises(TypeError) as info:
        client._parse_requirement(None)
    assert str(info.value) == "Argument 'req' has incorrect type (expected str, got NoneType)"


# --- the JSON API path ----------------------------------------------------------------------------

REQUIRES = ["requests>=2.0; extra == 'socks'", "[broken", "Foo_Bar[a] >=1", "certifi"]
PARSED = [dep("requests", ">=2.0", markers="extra == 'socks'"), dep("Foo_Bar", ">=1", ["a"]), dep("certifi")]


@pytest.mark.asyncio
async def test_api_dependencies_in_order_without_unparsable_ones(api_client, local_index, logs):
    local_index.add_release("Demo_Pkg", "1.0", requires_dist=REQUIRES)
    assert await api_client.get_dependencies("Demo_Pkg", "1.0") == PARSED
    assert logs() == [
        ("INFO", "Querying primary index for dependencies: Demo_Pkg"),
        ("WARNING", "Could not parse requirement: [broken"),
        ("DEBUG", "Found 3 dependencies for Demo_Pkg==1.0"),
        ("INFO", "Found 3 dependencies in primary index"),
    ]
    assert local_index.requests == ["/pypi/Demo_Pkg/1.0/json"]


@pytest.mark.asyncio
async def test_cached_document_answers_every_index(make_client, local_index, logs):
    local_index.add_release("Requests", "2.0", requires_dist=["idna"])
    client = make_client(index_settings(local_index.simple_url, apis={local_index.simple_url: local_index.api_pattern}))
    assert await client._get_dependencies_from_index("Requests", "2.0", local_index.simple_url) == [dep("idna")]
    document = client._metadata_cache[("requests", "2.0")]
    assert document["info"]["requires_dist"] == ["idna"]
    # Another spelling, another index, even one without an API pattern: answered from the cache.
    assert await client._get_dependencies_from_index("requests", "2.0", "http://127.0.0.1:9/nowhere/") == [dep("idna")]
    assert await client.get_dependencies("REQUESTS", "2.0") == [dep("idna")]
    assert local_index.requests == ["/pypi/Requests/2.0/json"]
    assert list(client._metadata_cache) == [("requests", "2.0")]


@pytest.mark.asyncio
async def test_cached_empty_document_answers_the_secondaries_without_requests(
    make_client, local_index, more_indexes, logs
):
    first, second = more_indexes(2)
    local_index.add_release("demo", "1.0", requires_dist=None)
    second.add_release("demo", "1.0", requires_dist=["idna"])
    client = make_client(api_settings(local_index, [first, second]))
    assert await client.get_dependencies("demo", "1.0") == []
    assert logs() == [
        ("INFO", "Querying primary index for dependencies: demo"),
        ("INFO", "No dependencies in primary, trying 2 secondary indexes"),
        ("INFO", f"Querying secondary index: {first.simple_url}"),
        ("INFO", f"Querying secondary index: {second.simple_url}"),
        ("DEBUG", "No dependencies found for demo in any index"),
    ]
    assert (first.requests, second.requests) == ([], [])


@pytest.mark.parametrize(
    ("fault", "level", "message"),
    [
        ({"status": 404}, "DEBUG", "Package demo not found at {index}"),
        ({"status": 500}, "ERROR", "API returned status 500 for {url}/pypi/demo/1.0/json"),
        ({"delay": 3}, "ERROR", "Timeout querying {index} for demo"),
    ],
    ids=["404", "500", "timeout"],
)
@pytest.mark.asyncio
async def test_failed_fetches_are_not_cached(api_client, local_index, logs, short_timeout, fault, level, message):
    local_index.add_release("demo", "1.0", requires_dist=["idna"])
    local_index.fault("/pypi/demo/1.0/json", **fault)
    assert await api_client._get_dependencies_from_index("demo", "1.0", local_index.simple_url) == []
    assert logs() == [(level, message.format(index=local_index.simple_url, url=local_index.url))]
    assert api_client._metadata_cache == {}
    local_index.fault("/pypi/demo/1.0/json")  # healthy again
    assert await api_client._get_dependencies_from_index("demo", "1.0", local_index.simple_url) == [dep("idna")]
    assert len(local_index.requests) == 2


@pytest.mark.parametrize(
    ("body", "error"),
    [
        ('{"info": null}', "'info' is not a JSON object (got NoneType)"),
        ('{"info": ["requests"]}', "'info' is not a JSON object (got list)"),
        ('[{"info": {}}]', "API document is not a JSON object (got list)"),
        ('"text"', "API document is not a JSON object (got str)"),
        ('{"info": {"requires_dist": "idna"}}', "'requires_dist' is not a list (got str)"),
        ('{"info": {"requires_dist": {"idna": 1}}}', "'requires_dist' is not a list (got dict)"),
        ('{"info": {"requires_dist": ["idna", 7]}}', "'requires_dist' holds an entry that is not a string (got int)"),
        ('{"info": {"requires_dist": [null]}}', "'requires_dist' holds an entry that is not a string (got NoneType)"),
    ],
)
@pytest.mark.asyncio
async def test_unparsable_document_is_a_failure_of_that_index_and_not_cached(
    api_client, local_index, logs, body, error
):
    local_index.add_release("demo", "1.0")
    local_index.fault("/pypi/demo/1.0/json", body=body)
    for _ in range(2):
        assert await api_client.get_dependencies("demo", "1.0") == []
    failure = ("ERROR", f"Failed to query {local_index.simple_url} for demo: {error}")
    assert [record for record in logs() if record[0] == "ERROR"] == [failure, failure]
    assert api_client._metadata_cache == {}
    assert len(local_index.requests) == 2


@pytest.mark.parametrize(
    "document", [{"info": {"requires_dist": None}}, {"info": {}}, {}, {"info": {"requires_dist": []}}]
)
@pytest.mark.asyncio
async def test_document_without_requirements_is_cached_and_yields_nothing(api_client, local_index, logs, document):
    local_index.add_document("demo", document, version="1.0")
    assert await api_client._get_dependencies_from_index("demo", "1.0", local_index.simple_url) == []
    assert logs() == []
    assert api_client._metadata_cache == {("demo", "1.0"): document}


@pytest.mark.asyncio
async def test_invalid_json_is_a_failure(api_client, local_index, logs):
    local_index.fault("/pypi/demo/1.0/json", body="not json")
    assert await api_client._get_dependencies_from_index("demo", "1.0", local_index.simple_url) == []
    [(level, message)] = logs()
    assert level == "ERROR" and message.startswith(f"Failed to query {local_index.simple_url} for demo: Expecting")
    assert api_client._metadata_cache == {}


# --- the unearth path -----------------------------------------------------------------------------


@pytest.mark.parametrize("metadata_file", [False, True], ids=["wheel-metadata", "pep658-metadata-file"])
@pytest.mark.asyncio
async def test_unearth_reads_the_requirements_of_the_best_file(simple_client, local_index, logs, metadata_file):
    local_index.add_release("Demo_Pkg", "1.0", requires_dist=REQUIRES, metadata_file=metadata_file)
    local_index.add_release("Demo_Pkg", "1.1", requires_dist=["other"])
    assert await simple_client.get_dependencies("Demo_Pkg", "1.0") == PARSED
    assert ("WARNING", "Could not parse requirement: [broken") in logs()
    assert simple_client._metadata_cache == {}  # unearth results are not cached
    assert await simple_client._get_dependencies_from_index("Demo_Pkg", "1.0", local_index.simple_url) == PARSED
    assert len(local_index.requested("/simple/")) == 2


@pytest.mark.parametrize(
    ("version", "kinds"),
    [("2.0", ("wheel",)), ("1.0", ("sdist",))],
    ids=["missing-version", "source-archive-only"],
)
@pytest.mark.asyncio
async def test_unearth_without_metadata_yields_nothing_silently(simple_client, local_index, logs, version, kinds):
    local_index.add_release("demo", "1.0", requires_dist=["idna"], kinds=kinds)
    assert await simple_client._get_dependencies_from_index("demo", version, local_index.simple_url) == []
    assert logs() == []


@pytest.mark.asyncio
async def test_unearth_error_status_is_logged_at_debug(simple_client, local_index, logs):
    local_index.add_release("demo", "1.0", requires_dist=["idna"])
    local_index.fault("/files/*", status=404)
    assert await simple_client._get_dependencies_from_index("demo", "1.0", local_index.simple_url) == []
    [(level, message)] = logs()
    assert level == "DEBUG" and message.startswith("Unearth get_dependencies failed: ") and "404" in message


@pytest.mark.parametrize(
    ("where", "expected_log"),
    [
        ("finder", ("DEBUG", "Unearth get_dependencies failed: index exploded")),
        ("executor", ("ERROR", "Unearth failed for dependencies demo==1.0: index exploded")),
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
        simple_client._get_dependencies_via_unearth = explode
    assert await simple_client._get_dependencies_from_index("demo", "1.0", local_index.simple_url) == []
    assert logs() == [expected_log]


@pytest.mark.asyncio
async def test_no_pattern_and_no_unearth(simple_client, local_index, logs, cratewatch, monkeypatch):
    monkeypatch.setattr(cratewatch, "UNEARTH_AVAILABLE", False)
    assert await simple_client._get_dependencies_from_index("demo", "1.0", local_index.simple_url) == []
    assert logs() == [("DEBUG", f"No API pattern and unearth not available for {local_index.simple_url}")]


@pytest.mark.asyncio
async def test_parse_requirement_is_looked_up_on_the_instance(simple_client, local_index):
    local_index.add_release("demo", "1.0", requires_dist=["idna", "rich"])
    simple_client._parse_requirement = lambda req: {"line": req} if req != "rich" else None
    assert await simple_client.get_dependencies("demo", "1.0") == [{"line": "idna"}]


# --- the walk over the indexes ----------------------------------------------------------------------


@pytest.mark.asyncio
async def test_secondary_with_dependencies_ends_the_walk(make_client, local_index, more_indexes, logs):
    first, second = more_indexes(2)
    first.add_release("demo", "1.0", requires_dist=["idna"])
    second.add_release("demo", "1.0", requires_dist=["rich"])
    client = make_client(api_settings(None, [first, second]))
    assert await client.get_dependencies("demo", "1.0") == [dep("idna")]
    assert [m for level, m in logs() if level == "INFO"] == [
        "No dependencies in primary, trying 2 secondary indexes",
        f"Querying secondary index: {first.simple_url}",
        "Found 1 dependencies in secondary index",
    ]
    assert second.requests == []


@pytest.mark.asyncio
async def test_given_index_is_asked_alone(make_client, local_index, more_indexes, logs):
    [configured] = more_indexes(1)
    configured.add_release("demo", "1.0", requires_dist=["idna"])
    settings = api_settings(configured)
    settings.values["package_management.pip_api"].append(
        {"index_url": local_index.simple_url, "api_pattern": local_index.api_pattern}
    )
    client = make_client(settings)
    assert await client.get_dependencies("demo", "1.0", local_index.simple_url) == []
    assert logs() == [("DEBUG", f"Package demo not found at {local_index.simple_url}")]
    assert configured.requests == []


# --- the method surface -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda c: c.get_dependencies("x", None), "Argument 'version' has incorrect type (expected str, got NoneType)"),
        (
            lambda c: c._get_dependencies_from_index("x", "1", 1),
            "Argument 'index_url' has incorrect type (expected str, got int)",
        ),
        (
            lambda c: c._get_dependencies_via_unearth(["x"], "1", "u"),
            "Argument 'package_name' has incorrect type (expected str, got list)",
        ),
    ],
)
def test_arguments_are_checked_when_called(cratewatch, call, message):
    client = cratewatch.PackageIndexClient(None)
    with pytest.raises(TypeError) as info:
        call(client)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("name", "is_coroutine", "doc"),
    [
        (
            "get_dependencies",
            True,
            "PackageIndexClient.get_dependencies(self, str package_name: str, str version: str, "
            "str index_url: Optional[str] = None) -> List[Dict[str, Any]]\n\n"
            "Get dependencies for a package/version from first available repo or specific index.\n\n"
            "Args:\n    package_name: The package name to query.\n    version: The specific version to query.\n"
            "    index_url: Optional specific index URL to query.\n\n"
            "Returns:\n    List of dependency dicts with 'name', 'version_spec', and 'extras' keys,\n"
            "    or empty list if not found.",
        ),
        (
            "_get_dependencies_from_index",
            True,
            "PackageIndexClient._get_dependencies_from_index(self, str package_name: str, str version: str, "
            "str index_url: str) -> List[Dict[str, Any]]\n\nGet dependencies from a specific index.\n\n"
            "Args:\n    package_name: The package name to query.\n    version: The specific version to query.\n"
            "    index_url: The index URL to query.\n\nReturns:\n    List of dependency dicts, or empty list on error.",
        ),
        (
            "_get_dependencies_via_unearth",
            False,
            "PackageIndexClient._get_dependencies_via_unearth(self, str package_name: str, str version: str, "
            "str index_url: str) -> List[Dict[str, Any]]\n\n"
            "Get dependencies using unearth library by fetching wheel metadata.",
        ),
    ],
)
def test_methods_document_their_signature(cratewatch, name, is_coroutine, doc):
    method = getattr(cratewatch.PackageIndexClient, name)
    assert method.__doc__ == doc
    assert inspect.iscoroutinefunction(method) == is_coroutine


def test_parse_requirement_documents_its_signature(cratewatch):
    doc = cratewatch.PackageIndexClient._parse_requirement.__doc__
    assert doc.startswith(
        "PackageIndexClient._parse_requirement(self, str req: str) -> Optional[Dict[str, Any]]\n\n"
        "Parse a requirement string into components.\n\nArgs:\n    req: "
    )
    assert "package>=1.0.0; extra == 'dev'" in doc
    assert doc.endswith(
        "Returns:\n    Dict with 'name', 'version_spec', 'extras', and 'markers' keys, or None on error."
    )
