"""The project's files speak of the code: no file (code, comment, test,
document) and no file name points a reader at a design document's numbered
sections or at a tracker's numbers; what a comment means to say, it says."""
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Written apart so that this file does not match itself.
_SECTION, _TRACKER = "Pa" + "rt", "iss" + "ue"
# The section word only with its capital ("part 0 of a task" is the code's
# own word); the others in any case, at the start of a sentence too.
PATTERNS = (
    r"\b{}s? [0-9]".format(_SECTION),
    r"\b([Ii]ts|[Tt]he|[Ee]ach|[Tt]his|[Tt]hat|[Tt]heir) {}s?\b".format(_SECTION),
    r"(?i:\bpie" + r"ce-?[0-9])",
    r"(?i:\b{}s? #?[0-9])".format(_TRACKER),
    # The tracker's word beside a word that points at one of its entries, in
    # its possessive, or in a path of the tracker.
    r"(?i:\b(the|this|that|these|those|an|our|its|their|each|every|which|whose|one|another|same|open|filed|"
    r"closed|earlier|later|last|next) {}s?\b)".format(_TRACKER),
    r"(?i:\b{}s?')".format(_TRACKER),
    r"(?i:\b{}s?/[0-9])".format(_TRACKER),
    r"(?i:\b{}s? (of|show|filed|say|says|said|ask|asks|asked|measured)\b)".format(_TRACKER),
    # The word joined to its number (in a file name too: a test named after
    # the entry), the number after "no." or "number", or a number alone
    # after a number sign.
    r"(?i:(?<![a-z]){}s?[-_#:.]?[0-9])".format(_TRACKER),
    r"(?i:\b{}s? (no\.?|number|nr\.?) ?#?[0-9])".format(_TRACKER),
    r"(?<![\w&#])#[0-9]{2,}\b",
    r"(?i:\b(the|our|this) spec" + r"(ification)?\b)",
)


def _tracked():
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    return [p for p in out.decode().split("\0") if p and "3rdparty" not in p.split("/")]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_no_file_or_file_name_cites_a_document_section_or_a_tracker_number(pattern):
    rx = re.compile(pattern)
    hits = []
    for rel in _tracked():
        if rx.search(rel):
            hits.append(rel)
        path = os.path.join(ROOT, rel)
        if not os.path.isfile(path) or os.path.getsize(path) > 4 << 20:
            continue
        with open(path, "rb") as f:
            data = f.read()
        if b"\0" in data:
            continue
        for n, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
            if rx.search(line):
                hits.append("{}:{}: {}".format(rel, n, line.strip()[:100]))
    assert not hits, "\n".join(hits)


@pytest.mark.parametrize("line, cites", [
    ("# as its {} has it".format(_SECTION), True),
    ("see {} 11.102".format(_SECTION), True),
    ("the sweep (and {} 110) found".format(_TRACKER), True),
    ("pie" + "ce-07.md", True),
    ("Pie" + "ce-07 has it", True),
    ("{} 110 found it".format(_TRACKER.capitalize()), True),
    ("The {} says so".format(_SECTION), True),
    ("As The Sp" + "ecification has it", True),
    ("The export that the {} of 2026-12-31 measured".format(_TRACKER), True),
    ("The {}'s figures were 2.26".format(_TRACKER), True),
    ("as {}s/135 has it".format(_TRACKER), True),
    ("An {} of a newcomer".format(_TRACKER.capitalize()), True),
    ("{} show 12".format(_TRACKER), True),
    ("{}s asked for it".format(_TRACKER), True),
    ("the unit {}s one load a cycle".format(_TRACKER), False),
    ("tests/test_{}_135.py".format(_TRACKER), True),
    ("as in {}-135".format(_TRACKER), True),
    ("see {}135".format(_TRACKER.capitalize()), True),
    ("{} no. 12 asked".format(_TRACKER), True),
    ("{} number 12 asked".format(_TRACKER.capitalize()), True),
    ("as #" + "135 found", True),
    ("tissue 5 of the model", False),
    ("sample #3 of the list", False),
    ("&#160; in the page", False),
    ("the last part 0 of a task", False),
    ("the pad pieces copy rows", False),
    ("struct {} {{".format(_SECTION), False),
    # The compiled simulator's own doc text, about the hardware.
    ("Inference onnx model base on CORVU sp" + "ecification", False),
])
def test_the_patterns_tell_a_citation_from_the_words_of_the_code(line, cites):
    assert any(re.search(p, line) for p in PATTERNS) == cites


def test_the_readme_settings_table_is_the_code_s_table():
    from qelv.api.settings_table import markdown

    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    held = text.split("<!-- settings table: begin -->\n", 1)[1].split("<!-- settings table: end -->", 1)[0]
    assert held == markdown(), "print the table with: python -m qelv.api.settings_table"


def test_the_set_up_takes_the_values_of_the_settings_table():
    from qelv.api.settings_table import setting

    with open(os.path.join(ROOT, "setup.sh")) as f:
        text = f.read()
    taken = re.search(r'setting_one_of "\[setup\]" QELV_BUILD_TYPE "([^"]*)"', text).group(1)
    assert tuple(taken.split("|")) == setting("environment", "QELV_BUILD_TYPE").values
    jobs = setting("environment", "QELV_JOBS")
    assert jobs.kinds == ("count",)
    with open(os.path.join(ROOT, "scripts", "env.sh")) as f:
        scripts = f.read()
    for said in (re.search(r'setting_count "\[setup\]" QELV_JOBS (\d+)\n', text),
                 re.search(r'setting_count "\[\$\{0##\*/\}\]" QELV_JOBS (\d+)\n', scripts)):
        assert int(said.group(1)) == jobs.values[-1] and jobs.values[0] == 1


def test_the_readme_s_file_paths_are_paths_of_the_tree():
    """A header is named where it lies in the tree, not by the include path
    that a source file writes (qelv/emit/IntegerRules.h)."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    named = set(re.findall(r"`([\w./-]+/[\w.-]+\.(?:h|cpp|py|sh))`", text))
    assert named and sorted(p for p in named if not os.path.exists(os.path.join(ROOT, p))) == []
