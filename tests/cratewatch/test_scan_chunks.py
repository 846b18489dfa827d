"""The release-key scan taken in chunks: every chunk size gives the answer of one pass over the whole text.

A chunk ends just before a comma that the scan proved to lie outside strings, within the chunk size or,
past a string longer than that, within twice as much, and so on; these tests make chunks a few bytes long,
so that every kind of token, escape, key and container meets a chunk's end somewhere.
"""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from test_native_versions import documents

_scantest = pytest.importorskip("_scantest")

WHOLE = 256 << 10  # the largest chunk: these texts are one chunk at this size
# Padding bytes the scan may read past the text but must never take for it.
PADDINGS = [b"}", b" ", b'"', b",", b":", b"{", b"]", b"\\", b"\x00"]

# Commas that tempt the chunk ends into strings, strings longer than a chunk, nesting that spans chunks.
_TRICKY_STRINGS = [
    'a", "b',
    '}, {"',
    '], "x',
    '", ',
    '\\", ',
    "caf\u00e9, \U0001f600, ",
    "x" * 300,
    '\\u00e9", \\ud83d\\ude00',
    ",,,,",
]


@st.composite
def chunked_documents(draw) -> bytes:
    """Package documents with many commas, some inside strings, and the odd and broken ones."""
    if draw(st.booleans()):
        return draw(documents())
    strings = st.sampled_from(_TRICKY_STRINGS) | st.text(max_size=12)
    files = st.lists(
        st.fixed_dictionaries(
            {
                "filename": strings,
                "size": st.integers(0, 10**6),
                "yanked": st.booleans(),
                "digests": st.dictionaries(strings, strings, max_size=2),
            }
        ),
        max_size=3,
    )
    releases = draw(st.dictionaries(strings, files, max_size=8))
    document = {
        "info": {"summary": draw(strings), "classifiers": draw(st.lists(strings, max_size=4))},
        "releases": releases,
        "urls": draw(files),
    }
    text = json.dumps(document, ensure_ascii=draw(st.booleans()), indent=draw(st.sampled_from([None, 1])))
    return text.encode("utf-8", "surrogatepass")


def json_loads_agrees(body: bytes, outcome: str, keys: list[str]) -> bool:
    """Whether json.loads reads the body as the scan says: the keys of "releases", or no "releases"."""
    try:
        document = json.loads(body.decode("utf-8"))
    except UnicodeDecodeError, ValueError, RecursionError:
        return False
    if not isinstance(document, dict):
        return False
    if outcome == "absent":
        return "releases" not in document
    return isinstance(document.get("releases"), dict) and list(document["releases"]) == list(dict.fromkeys(keys))


@settings(max_examples=300, deadline=None)
@given(
    body=chunked_documents(),
    chunk_size=st.integers(1, 400),
    padding=st.sampled_from(PADDINGS),
    threads=st.sampled_from([1, 2]),
)
def test_any_chunk_size_gives_the_whole_texts_answer(body, chunk_size, padding, threads):
    """On one thread, or on two at once (each scan with its thread's own index): the keys are those one
    pass over the whole text finds."""
    whole = _scantest.scan(body, WHOLE, b"}")
    assert _scantest.scan(body, chunk_size, padding, threads) == whole
    outcome, keys = whole
    assert outcome == "unsure" or json_loads_agrees(body, outcome, keys)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("chunk_size", [1, 7, 64, 1000])
def test_a_large_document_in_small_chunks(chunk_size, threads):
    releases = {
        f"{n}.0": [{"filename": f'demo-{n}.0, "odd"], {{x}}.tar.gz', "size": n, "yanked": False}] for n in range(300)
    }
    body = json.dumps({"info": {"description": "a, b\\c \u00e9" * 50}, "releases": releases}).encode()
    for _ in range(5 if threads > 1 else 1):  # two threads scanning at once meet at other chunks each time
        assert _scantest.scan(body, chunk_size, b"}", threads) == ("found", list(releases))
    broken = body.replace(b'"size": 150,', b'"size": 150 1,')
    assert _scantest.scan(broken, chunk_size, b"}", threads) == ("unsure", [])
