"""Every Python example of the user's documents runs, and prints what the document shows:
README.md, docs/api.md and docs/development.md.

The conventions (also told in the documents themselves):

- Each ```python block is run on its own, in a fresh interpreter, from the project root, so
  `tests.fixtures` (the local game servers and web-service stand-in) can be imported.
- A block whose first line reads `# run as /some/dir/main.py; /some/file exists; NAME=/some/dir`
  is written to that path inside a scratch directory and run as that script from its directory:
  each "exists" path is made (a directory when it ends in "/", else an empty file) and each
  NAME=path is set in the environment. Printed paths are shown without the scratch prefix.
- A block whose first line reads `# needs some_module` is skipped where that module cannot be
  found (the test-only module _t_rtcheck, after `pip install .`).
- A ```text block that follows a python block (with at most one short line of prose between)
  is that block's output; "..." in it stands for any text (doctest's ELLIPSIS), and
  everything else must match exactly.

The translation table of docs/api.md must hold every non-ASCII text the modules carry: each line
of each docstring, and each non-ASCII string literal of the C++ sources (messages and printed text).
"""

import doctest
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
API = ROOT / "docs" / "api.md"
DEVELOPMENT = ROOT / "docs" / "development.md"
DOCUMENTS = [doc for doc in (README, API, DEVELOPMENT) if doc.exists()]
if not DOCUMENTS:
    pytest.skip("README.md and docs/ are not beside the tests", allow_module_level=True)

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)
RUN_AS = re.compile(r"^# run as ([^\s;]+)(.*)$")
NEEDS = re.compile(r"^# needs (\w+)$")
EXAMPLE_TIMEOUT = 60


def examples(document):
    """(line number, code, expected output or None) for each python block of the document."""
    text = document.read_text(encoding="utf-8")
    blocks = [(m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1, m.start(), m.end())
              for m in FENCE.finditer(text)]
    found = []
    for i, (lang, body, line, _, end) in enumerate(blocks):
        if lang != "python":
            continue
        expected = None
        if i + 1 < len(blocks) and blocks[i + 1][0] == "text":
            between = text[end:blocks[i + 1][3]].strip()
            if len(between) <= 80 and "\n" not in between:
                expected = blocks[i + 1][1]
        found.append((line, body, expected))
    return found


EXAMPLES = [(doc.relative_to(ROOT).as_posix(), *example) for doc in DOCUMENTS for example in examples(doc)]


def run_example(code, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONIOENCODING="utf-8",
               NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    env.pop("TEMP", None)
    first = code.splitlines()[0] if code.strip() else ""
    directive = RUN_AS.match(first)
    if not directive:
        return subprocess.run([sys.executable, "-"], input=code, cwd=ROOT, env=env, capture_output=True,
                              text=True, encoding="utf-8", timeout=EXAMPLE_TIMEOUT), None
    scratch = tmp_path / "scratch"

    def place(path):
        assert path.startswith("/"), f"an absolute path in the run-as line, not {path!r}"
        return scratch / path.lstrip("/")

    script = place(directive.group(1))
    for item in filter(None, (part.strip() for part in directive.group(2).split(";"))):
        if item.endswith(" exists"):
            target = item[: -len(" exists")]
            made = place(target)
            if target.endswith("/"):
                made.mkdir(parents=True, exist_ok=True)
            else:
                made.parent.mkdir(parents=True, exist_ok=True)
                made.touch()
        else:
            name, _, value = item.partition("=")
            assert name and value, f"cannot read {item!r} in {first!r}"
            env[name] = str(place(value))
    script.parent.mkdir(parents=True, exist_ok=True)
    script.write_text(code, encoding="utf-8")
    proc = subprocess.run([sys.executable, script.name], cwd=script.parent, env=env, capture_output=True,
                          text=True, encoding="utf-8", timeout=EXAMPLE_TIMEOUT)
    return proc, str(scratch)


@pytest.mark.parametrize("document, line, code, expected", EXAMPLES, ids=[f"{e[0]}:{e[1]}" for e in EXAMPLES])
def test_example_runs_and_prints_what_the_document_shows(tmp_path, no_proxy, document, line, code, expected):
    needs = NEEDS.match(code.splitlines()[0] if code.strip() else "")
    if needs and importlib.util.find_spec(needs.group(1)) is None:
        pytest.skip(f"{document}:{line} needs {needs.group(1)}, which is not importable here")
    proc, scratch = run_example(code, tmp_path)
    assert proc.returncode == 0, f"{document}:{line} failed:\n{proc.stdout}\n{proc.stderr}"
    if expected is None:
        return
    got = proc.stdout
    if scratch:
        # copy_file_to's messages name the scratch directory with slashes for backslashes
        got = got.replace(scratch, "").replace(scratch.replace("\\", "/"), "")
        if os.sep != "/":  # the documents show their scripts' paths as POSIX paths
            got = got.replace(os.sep, "/")
    checker = doctest.OutputChecker()
    flags = doctest.ELLIPSIS
    assert checker.check_output(expected, got, flags), (
        f"{document}:{line}: the output differs from the document\n"
        + checker.output_difference(doctest.Example("", expected), got, flags))


@pytest.mark.parametrize("document, at_least", [(README, 3), (API, 25)], ids=["README.md", "docs/api.md"])
def test_the_user_documents_have_runnable_examples(document, at_least):
    if not document.exists():
        pytest.skip(f"no {document.name} beside the tests")
    found = examples(document)
    assert len(found) >= at_least
    assert all(expected is not None for _, _, expected in found), "every example shows what it prints"


def chinese_texts_in_docstrings():
    import t_pathkit
    import t_srvprobe
    import t_trace

    def routines(namespace):
        for value in list(vars(namespace).values()):
            if callable(value) and getattr(value, "__doc__", None):
                yield value
            if isinstance(value, type) and value.__module__.startswith("t_"):
                yield from routines(value)

    texts = set()
    for module in (t_srvprobe, t_pathkit, t_trace):
        for fn in routines(module):
            texts.update(line.strip() for line in fn.__doc__.splitlines() if not line.isascii())
    return texts


def chinese_literals_in_sources():
    literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
    texts = set()
    for folder in ("server_query", "path_env", "caller_print"):
        for source in sorted((ROOT / folder).glob("*.[ch]pp")):
            # code, not comments: a comment may quote the Python a body stands for
            code = "\n".join(line for line in source.read_text(encoding="utf-8").splitlines()
                              if not line.lstrip().startswith("//"))
            for text in literal.findall(code):
                if not text.isascii():
                    decoded = re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)
                    texts.add(decoded.strip())
    return texts


@pytest.mark.skipif(not API.exists(), reason="no docs/api.md beside the tests")
def test_translation_table_covers_every_chinese_text():
    api = API.read_text(encoding="utf-8")
    table = api[api.index("## Chinese texts"):]
    end = table.find("\n## ", 1)
    table = table if end < 0 else table[:end]
    texts = chinese_texts_in_docstrings()
    if (ROOT / "server_query").is_dir():
        texts |= chinese_literals_in_sources()
        assert len(texts) >= 20
    assert len(texts) >= 15  # the docstrings alone, where the tests run away from the sources
    missing = sorted(t for t in texts if not re.search("`" + re.escape(t) + r" ?`", table))
    assert missing == [], "not in docs/api.md's table of Chinese texts: " + ", ".join(missing)
