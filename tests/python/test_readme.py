"""The README's serving loop runs as written against the installed module."""

import os
import re
import subprocess
import sys

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_programs() -> list[str]:
    """The README's Python code blocks, in order."""
    with open(README, encoding="utf-8") as text:
        return re.findall(r"^```python\n(.*?)^```$", text.read(), re.M | re.S)


def test_the_serving_loop_runs_and_moves_pages_both_ways(tmp_path):
    script = tmp_path / "serving_loop.py"
    script.write_text(readme_programs()[0])
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    counts = dict(re.findall(r"([a-z][a-z ]*): (\d+)", result.stdout))
    # The second turns find their prefixes cached, some of them only on the host tier.
    assert set(counts) == {"prompt tokens from the cache", "pages loaded back",
                           "pages written back"}
    assert all(int(count) > 0 for count in counts.values()), result.stdout
