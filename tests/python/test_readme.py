"""The README's three serving loops run as written against the installed module."""

import operator
import os
import re
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_programs() -> list[str]:
    """The README's Python code blocks, in order."""
    with open(README, encoding="utf-8") as text:
        return re.findall(r"^```python\n(.*?)^```$", text.read(), re.M | re.S)


def test_the_readme_has_its_three_programs():
    assert len(readme_programs()) == 3


# What each program prints on its last line, and what each count must be: the second turns find
# their prefixes cached, some only on the host tier; the hybrid loop aborts one conversation and
# stops one request at its stop token; in the pair, the decode worker finds the system prompt in
# its own cache and prefills retracted requests again from its host tier.
SOME, ONE = (operator.gt, 0), (operator.eq, 1)
PRINTED = [
    {"prompt tokens from the cache": SOME, "pages loaded back": SOME, "pages written back": SOME},
    {"prompt tokens from the cache": SOME, "pages loaded back": SOME, "pages written back": SOME,
     "stop tokens": ONE, "aborts": ONE},
    {"prompt tokens copied": SOME, "prompt tokens the decode worker had": SOME,
     "pages written back": SOME, "pages loaded back": SOME, "prefilled again": SOME},
]


@pytest.mark.parametrize("index", range(len(PRINTED)),
                         ids=["full-attention", "hybrid-overlapped", "prefill-decode-pair"])
def test_a_serving_loop_runs_checks_its_pages_and_moves_them_both_ways(tmp_path, index):
    script = tmp_path / "serving_loop.py"
    script.write_text(readme_programs()[index])
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    # The programs assert what every page the model reads holds, and the last two that every
    # page is back at the end; a failed assertion exits non-zero.
    assert result.returncode == 0, result.stderr
    assert "nanobind: leaked" not in result.stderr, result.stderr
    counts = dict(re.findall(r"([a-z][a-z ]*): (\d+)", result.stdout.splitlines()[-1]))
    assert set(counts) == set(PRINTED[index]), result.stdout
    for name, (compare, value) in PRINTED[index].items():
        assert compare(int(counts[name]), value), (name, result.stdout)
